// The search bridge's request: the numbered operations made of a search request's commands,
// the conversation context and its cut, the web_search tool's options, the instructions, and
// the two memories (references per conversation, providers that refused /alpha/search).
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>

#include "base/support/json_text.hpp"
#include "tool_servers/alpha_search_bridge_memory.hpp"
#include "tool_servers/alpha_search_bridge_request.hpp"

namespace larkspan::tool_servers::alpha_search_bridge {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The resolver knows one reference, turn0search1, and answers nothing for others, so a case picks
// the resolved or the unavailable wording by the id it uses.
std::vector<std::string> ops_of(std::string_view commands_text) {
  const auto commands = json::parse(commands_text);
  return operation_texts(&commands, [](std::string_view ref) -> std::optional<std::string> {
    if (ref == "turn0search1") return std::string("https://known.example/page");
    return std::nullopt;
  });
}

// The operations follow a fixed order of commands, not the order in the JSON: the last case writes
// time, weather, image_query and gets image, weather, time. The length hint comes last.
TEST(BridgeRequest, OperationTextsOfEveryCommand) {
  // Bad input is handled differently by command. A blank or non-string query and an open without a
  // ref_id are dropped, while a find or click without one still yields an operation to report as
  // failed, with "" as the reference and 0 as a missing link number. A recency counts only as a
  // positive number, so "7" and -1 add nothing, and non-string domains are filtered out. An
  // unknown response_length gives the 800-word hint; an absent one gives none.
  const struct {
    const char* commands;
    std::vector<std::string> ops;
  } cases[] = {
      {R"({})", {}},
      {R"({"search_query":[{"q":"  "},{"q":7},"not an object"],"open":[{"lineno":3}]})", {}},
      {R"({"response_length":"weird"})", {"Keep the total under ~800 words."}},
      {R"({"search_query":[{"q":" rust async ","recency":7,"domains":["a.dev",3,"b.dev"]}],"response_length":"short"})",
       {R"(Search the web for: " rust async " (restrict to results from the last 7 days) (only from domains: a.dev, b.dev))",
        "Keep the total under ~300 words."}},
      {R"({"search_query":[{"q":"x","recency":"7"},{"q":"y","recency":-1,"domains":[1]}]})",
       {R"(Search the web for: "x")", R"(Search the web for: "y")"}},
      {R"({"open":[{"ref_id":"https://direct.example","lineno":12},{"ref_id":"turn0search1"},{"ref_id":"turn9search9"}]})",
       {"Open this page and report its relevant content, focusing around line 12 of the page text: "
        "https://direct.example",
        "Open this page and report its relevant content: https://known.example/page",
        R"(The request references "turn9search9" from earlier results, but that reference is unavailable here; report this operation as failed)"}},
      {R"({"find":[{"pattern":"foo","ref_id":"turn0search1"},{"pattern":"bar"}],"click":[{"ref_id":"turn0search1","id":4},{}],"screenshot":[{"ref_id":"x","pageno":2}]})",
       {R"(In the page https://known.example/page, find occurrences of "foo" and report the surrounding context)",
        R"(Find "bar" in the page referenced as "", but that reference is unavailable here; report this operation as failed)",
        "From the page https://known.example/page, follow the numbered link 4 if it can be determined; "
        "otherwise report this operation as failed",
        R"(Follow numbered link 0 in reference "", but that reference is unavailable here; report this operation as failed)",
        "Page screenshots are not supported here; instead summarize page 2 of x textually, or report failure "
        "if impossible"}},
      {R"({"time":[{"utc_offset":"+02:00"}],"weather":[{"location":"Oslo"}],"image_query":[{"q":"cats"}]})",
       {"Image search for: \"cats\" \xE2\x80\x94 describe representative image results and give their page "
        "URLs",
        R"(Look up (weather) and answer with current data: {"location":"Oslo"})",
        R"(Look up (time) and answer with current data: {"utc_offset":"+02:00"})"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ops_of(c.commands), c.ops) << c.commands;
}

// Only messages whose content is an array with text parts contribute. Parts of one message are
// joined by a newline and messages by a --- line; a missing role reads as user, and the function
// call and the image part leave no trace.
TEST(BridgeRequest, RequestTextWithAndWithoutContext) {
  const auto input = json::parse(R"([
    {"type":"message","role":"user","content":"a plain string adds nothing"},
    {"type":"message","content":[{"type":"input_text","text":"first"},{"type":"input_image"},{"type":"input_text","text":"second"}]},
    {"type":"function_call","name":"x"},
    {"type":"message","role":"assistant","content":[{"type":"output_text","text":"answer"}]}
  ])");
  const auto context = conversation_context(&input);
  ASSERT_TRUE(context);
  EXPECT_EQ(*context, "user: first\nsecond\n---\nassistant: answer");
  // The turn number passed in becomes part of the ids the model is told to allocate, here
  // turn1search0, while the operations are numbered from 1.
  EXPECT_EQ(request_text(context, 1, {"op one", "op two"}),
            "Conversation context (for disambiguation only, do not answer it directly):\n\"\"\"\n"
            "user: first\nsecond\n---\nassistant: answer\n\"\"\"\n\n"
            "Operations to execute (allocate result ref ids sequentially starting at turn1search0):\n1. op "
            "one\n2. op two");

  const auto only_string = json::parse(R"([{"type":"message","role":"user","content":"hello"}])");
  // With no usable text the result is no context at all, not an empty string, and the request then
  // begins directly with the operations.
  EXPECT_FALSE(conversation_context(&only_string));
  EXPECT_TRUE(request_text(std::nullopt, 0, {"x"}).starts_with("Operations to execute"));

  // 4,001 characters keep their last 4,000 behind an ellipsis ("user: " counts too).
  std::string long_text(3994, 'a');
  // The two-byte character separates counting characters from counting bytes. The text is 6 + 1 +
  // 3994 = 4001 characters but 4002 bytes: a cut by characters drops only the "u", while one by
  // bytes would drop "us".
  long_text = "\xC3\xA9" + long_text;  // one two-byte character first
  const json::value long_input = json::array{
      json::object{{"type", "message"},
                   {"content", json::array{json::object{{"type", "input_text"}, {"text", long_text}}}}}};
  const auto cut = conversation_context(&long_input);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut,
            "\xE2\x80\xA6"
            "ser: \xC3\xA9" +
                std::string(3994, 'a'));
}

TEST(BridgeRequest, BodyCarriesTheInstructionsAndTheToolOptions) {
  // These sizes pin the instruction text, so any change to its length has to be made here as well.
  EXPECT_EQ(kBridgeInstructions.size(), 1408u);
  std::size_t chars = 0;
  // UTF-8 continuation bytes have the top bits 10, so skipping them counts characters: 1408 bytes
  // less 8 continuation bytes are 1400.
  for (unsigned char c : kBridgeInstructions) chars += (c & 0xC0) != 0x80;
  EXPECT_EQ(chars, 1400u);
  EXPECT_EQ(std::count(kBridgeInstructions.begin(), kBridgeInstructions.end(), '\n'), 17);
  EXPECT_FALSE(kBridgeInstructions.ends_with("\n"));

  // external_web_access may be a boolean or a word: "cached" becomes false, "indexed" becomes true
  // plus indexed_web_access, and an unknown word leaves the option out. An empty allowed_domains
  // list drops the whole filters object, and allowed_callers is not passed on.
  const struct {
    const char* settings;
    const char* tool;
  } cases[] = {
      {R"({"external_web_access":true,"allowed_callers":["direct"]})",
       R"({"type":"web_search","external_web_access":true})"},
      {R"({"external_web_access":"cached"})", R"({"type":"web_search","external_web_access":false})"},
      {R"({"external_web_access":"indexed","search_context_size":"high"})",
       R"({"type":"web_search","external_web_access":true,"indexed_web_access":true,"search_context_size":"high"})"},
      {R"({"external_web_access":"other","filters":{"allowed_domains":[]},"user_location":{"city":"Oslo"}})",
       R"({"type":"web_search","user_location":{"city":"Oslo"}})"},
      {R"({"filters":{"allowed_domains":["a.dev"]}})",
       R"({"type":"web_search","filters":{"allowed_domains":["a.dev"]}})"},
  };
  for (const auto& c : cases) {
    const auto settings = json::parse(c.settings);
    // The comparison is of serialised text, so the order of the keys is checked along with their
    // values.
    EXPECT_EQ(json_text::compact(web_search_tool(&settings)), c.tool) << c.settings;
  }
  const auto settings = json::parse(R"({"external_web_access":true})");
  const auto body = bridge_request_body("gpt-live", "the text", &settings);
  // The instructions are serialised through the same JSON writer, which gives their newlines and
  // quotes the escapes found in the body.
  EXPECT_EQ(
      json_text::compact(body),
      std::string(R"({"model":"gpt-live","instructions":)") +
          json_text::compact(json::value(kBridgeInstructions)) +
          R"(,"input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"the text"}]}],)"
          R"("tools":[{"type":"web_search","external_web_access":true}],"tool_choice":"auto","parallel_tool_calls":true,)"
          R"("store":false,"stream":true,"_larkspan_skip_model_routing":true})");
}

// Each conversation has its own counter from 0, and take_turn returns the current number before
// advancing it.
TEST(BridgeMemory, ConversationTurnsAndReferences) {
  ConversationRefs refs;
  EXPECT_EQ(refs.take_turn("c1"), 0u);
  EXPECT_EQ(refs.take_turn("c1"), 1u);
  EXPECT_EQ(refs.take_turn("c2"), 0u);
  refs.store("c1", 5, {{"turn5search0", "https://a.example"}});
  // Storing under turn 5 moves the counter past it, although only turns 0 and 1 had been taken;
  // otherwise a later turn could reuse the ids of turn 5.
  EXPECT_EQ(refs.take_turn("c1"), 6u);
  EXPECT_EQ(refs.resolve("c1", "turn5search0"), "https://a.example");
  EXPECT_FALSE(refs.resolve("c2", "turn5search0"));

  // At most 512 references per conversation; an existing id is still overwritten.
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 600; ++i)
    many.emplace_back("r" + std::to_string(i), "https://x.example/" + std::to_string(i));
  refs.store("c3", 0, many);
  EXPECT_TRUE(refs.resolve("c3", "r510"));
  // Of the 600 pairs, r0 to r511 fill the 512 places and the rest are dropped; earlier entries are
  // not pushed out to make room.
  EXPECT_FALSE(refs.resolve("c3", "r512"));
  refs.store("c3", 0, {{"r0", "https://changed.example"}});
  EXPECT_EQ(refs.resolve("c3", "r0"), "https://changed.example");

  // The 129th conversation empties the map first.
  for (int i = 0; i < 130; ++i) (void)refs.take_turn("k" + std::to_string(i));
  // c1, c2 and c3 are already held, so k0 to k124 bring the map to 128 and k125 empties it, taking
  // the references of c1 along.
  EXPECT_FALSE(refs.resolve("c1", "turn5search0"));
}

// The time is an argument, so hours pass here without waiting. skip is not a plain query: when it
// lets a probe through, it also restarts the five-minute wait, so asking twice gives different
// answers.
TEST(BridgeMemory, RefusingProvidersAreSkippedForAnHourWithAProbeEveryFiveMinutes) {
  UnsupportedProviders providers;
  const auto t0 = UnsupportedProviders::Clock::now();
  const std::vector<std::string> keys = {"p\nhttp://x"};
  EXPECT_FALSE(providers.skip(keys, t0));
  providers.mark(keys[0], t0);
  EXPECT_TRUE(providers.skip(keys, t0 + 10s));
  EXPECT_TRUE(providers.skip(keys, t0 + 299s));
  EXPECT_FALSE(providers.skip(keys, t0 + 300s)) << "one re-probe";
  // The probe at 300 s moved the next one to 600 s, so one second later the provider is skipped
  // again.
  EXPECT_TRUE(providers.skip(keys, t0 + 301s));
  EXPECT_FALSE(providers.skip(keys, t0 + 600s));
  // Still remembered, which shows that the answer at 600 s was a probe and not the entry's expiry.
  EXPECT_TRUE(providers.contains(keys[0]));
  EXPECT_FALSE(providers.skip(keys, t0 + 3600s));
  // The hour runs from the mark, not from the latest probe, which was only 3000 s earlier. skip
  // returns false in either case, so only contains tells expiry from another probe.
  EXPECT_FALSE(providers.contains(keys[0])) << "gone after an hour";
  providers.mark(keys[0], t0);
  providers.clear(keys[0]);
  // One second after a mark the provider would be skipped; clear forgets it at once.
  EXPECT_FALSE(providers.skip(keys, t0 + 1s));
}

}  // namespace
}  // namespace larkspan::tool_servers::alpha_search_bridge
