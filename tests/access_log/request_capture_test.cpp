// The request side of an access-log entry: facts, size and the bounded, redacted body text.
#include "proxy/access_log/request_capture.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/support/json_text.hpp"
#include "proxy/access_log/outcome_slot.hpp"

namespace larkspan::proxy::access_log {
namespace {

namespace json = boost::json;

// Runs JSON request bodies through capture_request and checks the outcome left in the slot, with
// CaptureSwitch deciding for one scope whether body text may be stored. The capture helper
// installs a slot in fresh extensions, feeds it the body and reads a snapshot, so no outcome
// carries over between tests. The switch is one shared flag, which the destructor puts back even
// when an ASSERT leaves the test early. Other tests call prompt_info, cap_text, the path filter
// and the attempt recorders directly, and the last group checks log_turn_request against header
// and body combinations.
class CaptureSwitch {
 public:
  // exchange sets the new value and hands back the old one in a single step, so before_ holds what
  // the destructor must restore.
  explicit CaptureSwitch(bool on) : before_(capture_bodies_flag().exchange(on)) {}
  ~CaptureSwitch() { capture_bodies_flag().store(before_); }

 private:
  bool before_;
};

// The slot has to be in the extensions before capture_request runs, since that is where the
// outcome is written. The body goes in both parsed and raw: the facts need the JSON, the size and
// the byte-for-byte copy need the text. json::parse throws on malformed input, so callers must
// pass valid JSON.
ResponseOutcome capture(const std::string& raw) {
  core::Extensions ext;
  auto slot = install_slot(ext);
  capture_request(ext, json::parse(raw), raw);
  return snapshot_outcome(*slot);
}

json::value user(std::string text) {
  return json::value{{"type", "message"},
                     {"role", "user"},
                     {"content", json::array{json::object{{"type", "input_text"}, {"text", text}}}}};
}

TEST(AccessLogRequestCapture, SwitchOffKeepsFactsButNoUserText) {
  CaptureSwitch off(false);
  // The thread key is padded with spaces and the folder sits inside the prompt text, so both facts
  // have to be extracted and trimmed: " thr-9 " becomes "thr-9".
  const std::string raw =
      R"({"model":"gpt-5","prompt_cache_key":" thr-9 ","input":[{"role":"user","content":"<cwd>/home/me/proj</cwd> fix the bug"}]})";
  auto o = capture(raw);
  EXPECT_EQ(o.request_model, "gpt-5");
  EXPECT_EQ(o.request_bytes, raw.size());
  EXPECT_EQ(o.project_dir, "/home/me/proj");
  EXPECT_EQ(o.thread_id, "thr-9");
  // The three fields that would hold the user's words stay unset, although the prompt was read to
  // find the folder above.
  EXPECT_FALSE(o.request_body);
  EXPECT_FALSE(o.thread_opener);
  EXPECT_FALSE(o.prompt_excerpt);
}

TEST(AccessLogRequestCapture, SmallPlainRequestIsStoredByteForByte) {
  CaptureSwitch on(true);
  // The irregular spacing is deliberate: parsing and writing this body again would drop it, so
  // equality with raw shows that the original text was stored.
  const std::string raw =
      "{ \"model\": \"m\",  \"input\": [ {\"role\":\"user\",\"content\":\"first\"}, "
      "{\"role\":\"user\",\"content\":\"last   words\"} ] }";
  auto o = capture(raw);
  EXPECT_EQ(o.request_body, raw);
  EXPECT_EQ(o.thread_opener, "first");
  // The excerpt folds runs of whitespace, three spaces into one here, while the stored body keeps
  // them.
  EXPECT_EQ(o.prompt_excerpt, "last words");
}

TEST(AccessLogRequestCapture, EncryptedContentAndDataUrlsAreReplacedByNotes) {
  CaptureSwitch on(true);
  json::object body{{"model", "m"}};
  body["input"] = json::array{
      json::object{{"type", "reasoning"}, {"encrypted_content", std::string(12345, 'E')}},
      json::object{{"role", "user"},
                   {"content", json::array{json::object{{"type", "input_image"},
                                                        {"image_url", "data:image/png;base64,AAAA"}}}}},
  };
  // The notes count bytes of the replaced value, not of the whole body: 12345 is the length of the
  // encrypted string alone.
  const auto raw = json_text::compact(body);
  auto o = capture(raw);
  ASSERT_TRUE(o.request_body);
  EXPECT_NE(o.request_body->find("已省略 12345 字节加密内容（encrypted_content）。"), std::string::npos);
  EXPECT_NE(o.request_body->find("字节图片数据（data URL）。"), std::string::npos);
  // Four letters are enough of a probe: no other text in this body has such a run, so a match
  // would mean part of the payload was kept.
  EXPECT_EQ(o.request_body->find("EEEE"), std::string::npos);
  EXPECT_EQ(o.request_body->find("AAAA"), std::string::npos);
}

TEST(AccessLogRequestCapture, LongInputKeepsAnchorAndTailWithNotes) {
  CaptureSwitch on(true);
  json::array input;
  // 199 outputs of 1000 characters come to more than 199,000 bytes, well past the 128 KB limit, so
  // the input has to be thinned. Item 10 is the only user message and therefore the anchor.
  for (int i = 0; i < 200; ++i) {
    if (i == 10) {
      input.push_back(user("the real question"));
    } else {
      input.push_back(json::object{
          {"type", "function_call_output"}, {"call_id", "c"}, {"output", std::string(1000, 'x')}});
    }
  }
  json::object body{{"model", "m"}, {"input", input}};
  auto o = capture(json_text::compact(body));
  ASSERT_TRUE(o.request_body);
  auto stored = json::parse(*o.request_body).as_object();
  const auto& kept = stored.at("input").as_array();
  // The smallest valid result is a note, the anchor, a second note and one tail item.
  ASSERT_GE(kept.size(), 4u);
  EXPECT_EQ(kept[0].at("type"), "larkspan_omitted");
  // Items 0 to 9 come before the anchor, hence 10.
  EXPECT_EQ(kept[0].at("items"), 10);
  EXPECT_EQ(kept[0].at("note"), "仅保留末条用户消息和输入末尾 64 KB。\n已省略 10 项。");
  EXPECT_EQ(kept[1], input[10]);
  EXPECT_EQ(kept[2].at("type"), "larkspan_omitted");
  // What remains after the two notes and the anchor is the tail.
  const auto tail = kept.size() - 3;
  // Of 200 items, 11 are accounted for by the first note and the anchor. With a tail of 60, for
  // example, the second note must report 200 - 11 - 60 = 129, so no item goes missing uncounted.
  EXPECT_EQ(kept[2].at("items").as_int64(), static_cast<std::int64_t>(200 - 11 - tail));
  EXPECT_EQ(kept.back(), input.back());
  EXPECT_LE(o.request_body->size(), kStoredBodyLimit);
}

TEST(AccessLogRequestCapture, PreamblesAreNeitherAnchorNorOpener) {
  // Only the middle message counts as the user's own. Of its parts, the one without a type is
  // accepted, while the output_text part and the part whose text is a number are ignored.
  const std::string raw =
      R"({"input":[{"role":"user","content":"# AGENTS.md instructions for /x"},)"
      R"({"role":"user","content":[{"text":"plain part"},{"type":"output_text","text":"no"},{"type":"input_text","text":5}]},)"
      R"({"role":"user","content":"<environment_context><cwd>/w</cwd></environment_context>"}]})";
  auto info = prompt_info(json::parse(raw));
  EXPECT_EQ(info.thread_opener, "plain part");
  EXPECT_EQ(info.prompt_excerpt, "plain part");
  // The environment message is passed over as a prompt but still supplies the folder.
  EXPECT_EQ(info.project_dir, "/w");
  EXPECT_TRUE(is_agents_md_prompt("<environment_context>x</environment_context>"));
  // A tag around the text is not enough to make it a preamble.
  EXPECT_FALSE(is_agents_md_prompt("<image>x</image>"));
}

TEST(AccessLogRequestCapture, BodiesThatAreNotInputArraysAreCappedRaw) {
  CaptureSwitch on(true);
  // 307198 letters plus two quotes make 307200 bytes, the size the note reports.
  const std::string raw = "\"" + std::string(307198, 'z') + "\"";
  auto o = capture(raw);
  ASSERT_TRUE(o.request_body);
  EXPECT_TRUE(o.request_body->ends_with("\n…原内容 307200 字节，仅保留前 128 KB。"));
  // The text is plain ASCII, so the cut never has to step back and the note begins exactly at the
  // limit.
  EXPECT_EQ(o.request_body->find("\n…"), kStoredBodyLimit);
}

TEST(AccessLogRequestCapture, CapTextCutsOnCharacterBoundaries) {
  const std::string text = "ab\xE4\xBD\xA0";  // "ab" and one three-byte character
  // A limit of 3 falls inside the three-byte character, so the cut steps back to 2. The note's
  // size is in whole KB, which makes it 0 here.
  EXPECT_EQ(cap_text(text, 3), "ab\n…原内容 5 字节，仅保留前 0 KB。");
  // An invalid byte becomes U+FFFD even when the text is within the limit, and no note is added.
  EXPECT_EQ(cap_text("a\xFF", 10), "a\xEF\xBF\xBD");
}

TEST(AccessLogRequestCapture, OversizedToolsAreReplacedButLarkspanInstructionsStay) {
  CaptureSwitch on(true);
  json::array tools;
  // The tools take over 160,000 bytes, but the instructions alone also exceed 128 KB. Dropping the
  // tools is therefore not enough, and the long string has to be shortened too.
  for (int i = 0; i < 40; ++i) tools.push_back(json::object{{"name", std::string(4000, 't')}});
  json::object body{{"model", "m"},
                    {"instructions", "[Larkspan] " + std::string(140000, 'i')},
                    {"tools", tools},
                    {"input", json::array{user("q")}}};
  auto o = capture(json_text::compact(body));
  ASSERT_TRUE(o.request_body);
  EXPECT_NE(o.request_body->find("已省略 40 项，共"), std::string::npos);
  EXPECT_NE(o.request_body->find("[Larkspan] iiii"), std::string::npos);
  EXPECT_NE(o.request_body->find("字节内容。"), std::string::npos);  // long strings shortened last
  EXPECT_LE(o.request_body->size(), kStoredBodyLimit + 100);
}

TEST(AccessLogRequestCapture, PathsThatAreNeverCaptured) {
  EXPECT_FALSE(body_capture_allowed("/v1/models"));
  EXPECT_FALSE(body_capture_allowed("/backend-api/wham/remote/control/server"));
  // The refusal covers the plugins branch, not everything under /backend-api/ps, as the next check
  // shows.
  EXPECT_FALSE(body_capture_allowed("/backend-api/ps/plugins/list"));
  EXPECT_TRUE(body_capture_allowed("/backend-api/ps/other"));
  EXPECT_TRUE(body_capture_allowed("/v1/responses"));
}

TEST(AccessLogOutcome, AttemptsSaturateAndUpstreamAttemptKeepsFirstModel) {
  core::Extensions ext;
  auto slot = install_slot(ext);
  // Starting at the maximum shows that one more attempt stays there instead of wrapping to 0.
  slot->outcome.attempts = UINT32_MAX;
  count_attempt(ext);
  EXPECT_EQ(snapshot_outcome(*slot).attempts, UINT32_MAX);
  const auto body = json::parse(R"({"model":"asked"})");
  record_upstream_attempt(ext, "p1", "P1", "https://a/v1", &body, std::string_view("mapped"));
  record_upstream_attempt(ext, "p2", "P2", "https://b/v1", &body, std::string_view("<none>"));
  auto o = snapshot_outcome(*slot);
  EXPECT_EQ(o.provider_id, "p2");
  EXPECT_EQ(o.request_model, "asked");
  EXPECT_FALSE(o.outbound_model);
  core::Extensions without_slot;
  record_request_body(without_slot, "dropped");  // no slot: nothing happens
}

}  // namespace
}  // namespace larkspan::proxy::access_log

namespace larkspan::proxy::access_log {
namespace {

// The turn facts of a request: the body's thread before the head's, the turn from the head,
// else the metadata's turn_id, else its root_turn_id; the folder from the prompt's <cwd>.
TEST(TurnRequest, ThreadFromTheBodyFirstAndTurnFallsBackToTheRootTurn) {
  // In a raw literal \n stays two characters, which the JSON parser turns into a line break. The
  // folder is padded to check trimming.
  const std::string cwd_input =
      R"("input":[{"role":"user","content":"<environment_context>\n  <cwd> /repo/app </cwd>\n</environment_context>"}])";
  // An expected nullopt means the fact must be absent. The cases also cover unusable values: the
  // numeric thread_id is passed over, a blank prompt_cache_key gives way to the header, a blank
  // turn_id gives way to root_turn_id, and a body that is an array yields nothing.
  struct Case {
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> thread, turn, project;
  } cases[] = {
      {R"({"prompt_cache_key":" body-thread ",)" + cwd_input + "}",
       {{"x-codex-thread-id", "head-thread"}, {"x-codex-turn-id", "head-turn"}},
       "body-thread",
       "head-turn",
       "/repo/app"},
      {R"({"metadata":{"session_id":"meta-session","thread_id":7}})",
       {{"x-codex-thread-id", "head-thread"},
        {"x-codex-turn-metadata", R"({"thread_id":"tm-thread","turn_id":"tm-turn","root_turn_id":"root"})"}},
       "meta-session",
       "tm-turn",
       std::nullopt},
      {R"({"prompt_cache_key":"  "})",
       {{"x-codex-thread-id", "head-thread"}, {"x-codex-turn-metadata", R"({"root_turn_id":" root-1 "})"}},
       "head-thread",
       "root-1",
       std::nullopt},
      {R"({"input":[]})",
       {{"x-codex-turn-metadata", R"({"thread_id":"tm-thread","turn_id":" ","root_turn_id":"r"})"}},
       "tm-thread",
       "r",
       std::nullopt},
      {"[1]", {}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    core::Headers headers;
    for (const auto& [name, value] : c.headers) headers.append(name, value);
    const auto turn = log_turn_request(headers, json::parse(c.body));
    EXPECT_EQ(turn.thread_id, c.thread) << c.body;
    EXPECT_EQ(turn.turn_id, c.turn) << c.body;
    EXPECT_EQ(turn.project_dir, c.project) << c.body;
    // The second case has a metadata session_id, yet it serves as the thread and leaves session_id
    // unset.
    EXPECT_FALSE(turn.session_id) << c.body;
  }
  core::Headers tagged;
  tagged.append(
      "x-codex-turn-metadata",
      R"({"request_kind":"turn","agent_name":"reviewer","thread_source":"cli","turn_trigger":"user"})");
  const auto turn = log_turn_request(tagged, json::parse("{}"));
  EXPECT_EQ(turn.request_kind, "turn");
  EXPECT_EQ(turn.agent_name, "reviewer");
  EXPECT_EQ(turn.thread_source, "cli");
  EXPECT_EQ(turn.turn_trigger, "user");
}

}  // namespace
}  // namespace larkspan::proxy::access_log
