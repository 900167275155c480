// The app-server-free steps of title generation: turn pages, transcript, prompt texts,
// the failure text and the turn reply reader fed through a notification channel.
#include "doctor/titles/generation.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace larkspan::doctor::titles {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Keeps order and repeats, so a comparison shows both where a turn landed and whether it was added
// twice. A turn without a string id throws here and fails the test.
std::vector<std::string> ids_of(const std::vector<json::value>& turns) {
  std::vector<std::string> out;
  for (const auto& turn : turns) out.emplace_back(turn.at("id").as_string());
  return out;
}

TEST(MergeTurnPage, NewestFirstPagesAreAppendedOldestFirstWithoutRepeats) {
  std::vector<json::value> gathered = {json::parse(R"({"id":"1"})"), json::parse(R"({"id":"2"})")};
  // The page runs newest first. The entry whose id is a number and the bare string "x" are
  // dropped, then C, B, A is turned round and appended as A, B, C. The result is false because no
  // id was held before.
  EXPECT_FALSE(merge_turn_page(gathered,
                               json::parse(R"([{"id":"C"},{"id":7},"x",{"id":"B"},{"id":"A"}])").as_array()));
  EXPECT_EQ(ids_of(gathered), (std::vector<std::string>{"1", "2", "A", "B", "C"}));
  // Overlap is reported; known ids are not added twice; a repeated new id in one page is kept twice.
  EXPECT_TRUE(merge_turn_page(gathered, json::parse(R"([{"id":"D"},{"id":"D"},{"id":"C"}])").as_array()));
  EXPECT_EQ(ids_of(gathered), (std::vector<std::string>{"1", "2", "A", "B", "C", "D", "D"}));
}

// The items are pasted in as raw JSON text, so callers must pass a complete array with its quotes
// already escaped.
json::value turn_with(std::string_view items) {
  return json::parse(R"({"id":"t","items":)" + std::string(items) + "}");
}

TEST(Transcript, MessagesFromUserAndAgentItems) {
  // Three different letters mark the head, middle and tail of these 5000 characters, so the
  // expected text proves which parts survive a cut.
  const std::string long_text = std::string(1000, 'a') + std::string(3000, 'm') + std::string(1000, 'z');
  const std::vector<json::value> turns = {
      turn_with(
          R"([{"type":"userMessage","content":[{"type":"text","text":"hello"},{"type":"image","url":"u"},
                    {"type":"text","text":"world"}]},
                   {"type":"reasoning","text":"hidden"},
                   {"type":"agentMessage","text":"  "},
                   {"type":"agentMessage","text":" answer "},
                   {"type":"commandExecution","command":"ls"}])"),
      turn_with(R"([{"type":"userMessage","content":[{"type":"text","text":")" + long_text + R"("}]},
                   {"type":"agentMessage","text":5}])"),
  };
  // The first turn gives two messages: the text parts of the user item joined by a newline, and "
  // answer ". The image, reasoning, command and blank agent message give nothing. The second turn
  // adds the long user text, while its agent message with a number as text is skipped, which makes
  // three.
  auto transcript = transcript_from_turns(turns);
  ASSERT_EQ(transcript.messages.size(), 3u);
  EXPECT_EQ(transcript.messages[0], (TranscriptMessage{"user", "hello\nworld"}));
  // Blankness only decides whether a message is dropped; the outer spaces of a kept one stay.
  EXPECT_EQ(transcript.messages[1], (TranscriptMessage{"assistant", " answer "}));
  // Of the 5000 characters the first and last 1000 remain, and the marker stands for the 3000
  // between them.
  EXPECT_EQ(transcript.messages[2].text, std::string(1000, 'a') + "\n[…]\n" + std::string(1000, 'z'));
  EXPECT_TRUE(transcript.shortened);
  EXPECT_EQ(transcript_json({{"user", "a\"b"}}), R"([{"role":"user","text":"a\"b"}])");

  // Skipping items that are not messages does not count as shortening, so the flag stays false for
  // an empty transcript.
  auto only_tools = transcript_from_turns({turn_with(R"([{"type":"reasoning"},{"type":"mcpToolCall"}])")});
  EXPECT_TRUE(only_tools.messages.empty());
  EXPECT_FALSE(only_tools.shortened);
}

TEST(Transcript, SizeBoundKeepsTheFirstTwoMessages) {
  std::vector<TranscriptMessage> messages;
  // Each text starts with its index, which shows afterwards which messages are left. Forty texts
  // of about 2000 characters come to roughly 80,000, well over the bound.
  for (int i = 0; i < 40; ++i)
    messages.push_back({i % 2 ? "assistant" : "user", std::to_string(i) + std::string(1990, 'x')});
  EXPECT_TRUE(bound_transcript(messages));
  EXPECT_LE(transcript_json(messages).size(), kTranscriptLimit);
  // Stops the test before the index checks below if too little was kept.
  ASSERT_GT(messages.size(), 5u);
  EXPECT_TRUE(messages[0].text.starts_with("0x"));
  EXPECT_TRUE(messages[1].text.starts_with("1x"));
  EXPECT_TRUE(messages.back().text.starts_with("39x"));
  // Removal begins at the third place: the opening pair and the newest message stay, and the gap
  // lies between them.
  EXPECT_FALSE(messages[2].text.starts_with("2x"));

  // Fewer than five: the second goes; two always stay, however large.
  std::vector<TranscriptMessage> three = {
      {"user", std::string(20000, 'a')}, {"assistant", std::string(20000, 'b')}, {"user", "c"}};
  // With three messages the cut moves to index 1, so the 20,000 b's go and the newest message "c"
  // moves up into second place.
  EXPECT_TRUE(bound_transcript(three));
  ASSERT_EQ(three.size(), 2u);
  EXPECT_EQ(three[1].text, "c");
  std::vector<TranscriptMessage> small = {{"user", "a"}, {"assistant", "b"}, {"user", "c"}};
  // A transcript within the bound is left as it is and reported as not cut.
  EXPECT_FALSE(bound_transcript(small));
  EXPECT_EQ(small.size(), 3u);
}

TEST(PromptTexts, LanguagesStylesAndSchema) {
  EXPECT_EQ(language_name("zh"), "Simplified Chinese");
  EXPECT_EQ(language_name("zh-CN"), "Simplified Chinese");
  EXPECT_EQ(language_name("zh-TW"), "Traditional Chinese");
  // An unlisted region does not fall back to plain "zh"; like an empty code, it ends at English.
  EXPECT_EQ(language_name("zh-HK"), "English");
  EXPECT_EQ(language_name("ja"), "Japanese");
  EXPECT_EQ(language_name(""), "English");
  EXPECT_EQ(developer_instructions("en", TitleFormat::Concise),
            "Write the title in English. A concise, specific topic title.");
  EXPECT_EQ(
      developer_instructions("ja", TitleFormat::Module),
      "Write the title in Japanese. Module or product + topic, separated by a middle dot (Module · Topic).");
  // Comparing serialized text also pins the member order, because a Boost.JSON object keeps the
  // order of insertion.
  EXPECT_EQ(
      json::serialize(output_schema()),
      R"({"type":"object","properties":{"title":{"type":"string"}},"required":["title"],"additionalProperties":false})");
}

TEST(VirtualModels, ProgramRoutingIdsOnly) {
  // One entry carries a team prefix and capitals and is still recognised. In the refused list
  // below, "Auto-Delegation" shows that this other id matches only in lower case.
  for (const char* id : {"quorvel-auto", "auto-delegation", "quorvel", "team/Quorvel-Latest", "quorvel-2"})
    EXPECT_TRUE(is_virtual_model(id)) << id;
  for (const char* id : {"gpt-5", "Auto-Delegation", "quorvel-x", ""})
    EXPECT_FALSE(is_virtual_model(id)) << id;
}

TEST(GenerationError, TrimsCutsTheUrlAndShortens) {
  // A missing message, a blank one and one with nothing left after the URL is cut all give the
  // bare key, with no detail line.
  EXPECT_EQ(generation_error(std::nullopt), "doctor.titles.errors.generation");
  EXPECT_EQ(generation_error("   "), "doctor.titles.errors.generation");
  EXPECT_EQ(generation_error(", url: https://x.example"), "doctor.titles.errors.generation");
  EXPECT_EQ(generation_error(" rate limited, url: https://api.example/v1/responses "),
            "doctor.titles.errors.generationDetail\nrate limited");
  // The cut applies to a web address after ", url: "; with another scheme the text stays whole.
  EXPECT_EQ(generation_error("bad, url: ftp://x"),
            "doctor.titles.errors.generationDetail\nbad, url: ftp://x");
  const std::string long_message(600, 'e');
  // 600 characters become 500 plus an ellipsis. Exactly 500, checked next, stay whole without one.
  EXPECT_EQ(generation_error(long_message),
            "doctor.titles.errors.generationDetail\n" + std::string(500, 'e') + "…");
  EXPECT_EQ(generation_error(std::string(500, 'e')),
            "doctor.titles.errors.generationDetail\n" + std::string(500, 'e'));
}

// ---- the turn reply reader ---------------------------------------------------------------

class TurnReader : public ::testing::Test {
 protected:
  // Tests send their notes before they call wait(), so the receiver has them queued and the reader
  // takes them in sending order.
  void note(std::string_view message) { channel.send(json::parse(message).as_object()); }
  TitleResult<std::string> wait(std::chrono::milliseconds limit = 2s) {
    return wait_turn_reply(receiver, "th", "tu", limit);
  }
  // Both text and extra go into the JSON unescaped. Quotes in text must arrive escaped, and extra
  // must begin with a comma because it follows the closing quote of text.
  static std::string agent(std::string_view id, std::string_view text, std::string_view extra = "") {
    return R"({"method":"item/completed","params":{"threadId":"th","turnId":"tu","item":{"type":"agentMessage","id":")" +
           std::string(id) + R"(","text":")" + std::string(text) + "\"" + std::string(extra) + "}}}";
  }
  static constexpr std::string_view kCompleted =
      R"({"method":"turn/completed","params":{"threadId":"th","turn":{"id":"tu","status":"completed"}}})";
  codex_app_server::NotificationChannel channel;
  // Must stay below channel, since members are initialised in declaration order and this one
  // subscribes to it. Subscribing here also means that no note is sent before there is a receiver.
  codex_app_server::NotificationReceiver receiver = channel.subscribe();
};

TEST_F(TurnReader, OneFinalMessageIsTheReply) {
  // The first two notes differ from the awaited pair in thread or turn only, so each proves that
  // both ids are compared.
  note(
      R"({"method":"item/completed","params":{"threadId":"other","turnId":"tu","item":{"type":"agentMessage","id":"x","text":"no"}}})");
  note(
      R"({"method":"item/completed","params":{"threadId":"th","turnId":"old","item":{"type":"agentMessage","id":"x","text":"no"}}})");
  note(agent("c", "thinking", R"(,"phase":"commentary")"));
  // Same id twice: the later text replaces the earlier one, and the two still count as a single
  // message.
  note(agent("m", "first"));
  note(agent("m", "{\\\"title\\\":\\\"T\\\"}"));
  // An error that will be retried does not end the wait or spoil the reply, and neither does the
  // failed end of another turn sent after it.
  note(
      R"({"method":"error","params":{"threadId":"th","turnId":"tu","willRetry":true,"error":{"message":"retrying"}}})");
  note(R"({"method":"turn/completed","params":{"threadId":"th","turn":{"id":"other","status":"failed"}}})");
  note(kCompleted);
  auto reply = wait();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, R"({"title":"T"})");
}

TEST_F(TurnReader, EndingsAndFailures) {
  struct Case {
    std::vector<std::string> notes;
    std::string expected;  // "=" prefix: success with the rest
  };
  const std::string error_with =
      R"({"method":"error","params":{"threadId":"th","turnId":"tu","willRetry":false,"error":{"message":"boom"}}})";
  const std::string error_without =
      R"({"method":"error","params":{"threadId":"th","turnId":"tu","error":{}}})";
  const std::string failed =
      R"({"method":"turn/completed","params":{"threadId":"th","turn":{"id":"tu","status":"failed"}}})";
  const std::string failed_own =
      R"({"method":"turn/completed","params":{"threadId":"th","turn":{"id":"tu","status":"failed","error":{"message":"own"}}}})";
  // An empty final message is still a success, as the reader does not judge the text. No final
  // message, or two with different ids, is an invalid title. For a failed turn its own error wins
  // over an earlier error note, and a later note without a message wipes out the earlier "boom".
  const std::vector<Case> cases = {
      {{agent("m", ""), std::string(kCompleted)}, "="},
      {{std::string(kCompleted)}, "doctor.titles.errors.invalidTitle"},
      {{agent("c", "x", R"(,"phase":"commentary")"), std::string(kCompleted)},
       "doctor.titles.errors.invalidTitle"},
      {{agent("a", "x"), agent("b", "y"), std::string(kCompleted)}, "doctor.titles.errors.invalidTitle"},
      {{error_with, failed}, "doctor.titles.errors.generationDetail\nboom"},
      {{error_with, failed_own}, "doctor.titles.errors.generationDetail\nown"},
      {{error_with, error_without, failed}, "doctor.titles.errors.generation"},
  };
  for (const auto& c : cases) {
    // A fresh channel for each case keeps unread notes of one case out of the next.
    codex_app_server::NotificationChannel own_channel;
    auto own_receiver = own_channel.subscribe();
    for (const auto& n : c.notes) own_channel.send(json::parse(n).as_object());
    auto reply = wait_turn_reply(own_receiver, "th", "tu", 2s);
    if (c.expected.starts_with("=")) {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(*reply, c.expected.substr(1));
    } else {
      ASSERT_FALSE(reply) << *reply;
      EXPECT_EQ(reply.error(), c.expected);
    }
  }
}

TEST_F(TurnReader, ClosedChannelAndTimeLimit) {
  note(
      R"({"method":"error","params":{"threadId":"th","turnId":"tu","error":{"message":"lost, url: http://x"}}})");
  // The error was queued before the close, so its message, with the URL cut off, becomes the
  // failure text.
  channel.close();
  EXPECT_EQ(wait().error(), "doctor.titles.errors.generationDetail\nlost");

  // This channel stays open and silent, so only the 200 ms limit can end the wait.
  codex_app_server::NotificationChannel quiet;
  auto silent = quiet.subscribe();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_turn_reply(silent, "th", "tu", 200ms).error(), "doctor.titles.errors.timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

}  // namespace
}  // namespace larkspan::doctor::titles
