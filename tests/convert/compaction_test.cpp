// Compaction served by the proxy: the summary request, the summary read back, the
// local summary blob and the two reply forms.
#include "proxy/convert/compaction.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <regex>

#include "base/support/base64.hpp"

namespace larkspan::proxy::convert {
namespace {

namespace json = boost::json;

// A blob is the prefix "lkz1." followed by unpadded, URL-safe base64 of a JSON record. Decoding
// returns an empty optional for text that does not fit this form, so a caller can tell its own
// blobs from foreign ones without catching anything.
TEST(Compaction, BlobRoundTripsAndRefusesForeignText) {
  const auto blob = encode_local_summary("what was done", "gpt-5");
  ASSERT_TRUE(blob.starts_with("lkz1."));
  EXPECT_EQ(blob.find('='), std::string::npos);
  EXPECT_EQ(decode_local_summary(blob), "what was done");
  auto changed = blob;
  // The prefix fills indexes 0 to 4, so index 8 is the fourth character of the payload. Both
  // replacements lie outside the URL-safe alphabet: '=' is padding and '+' belongs to the standard
  // alphabet, where the URL-safe one has '-'. A lenient base64 reader would let them through.
  changed[8] = '=';
  EXPECT_FALSE(decode_local_summary(changed));
  changed[8] = '+';
  EXPECT_FALSE(decode_local_summary(changed));
  // The prefix with no payload and the prefix without its dot are both refused, so matching the
  // first characters is not enough.
  for (const char* foreign : {"lkz1.", "lkz1", "gAAAAAB-opaque", ""})
    EXPECT_FALSE(decode_local_summary(foreign)) << foreign;
}

// A record opens when v is 1, summary holds more than blanks, and model and ts are both present,
// with model a string. Unknown members are tolerated, but a repeated member is refused, even when
// both copies hold the same value, as with "v":1 twice.
TEST(Compaction, ABlobOpensOnlyAsAWholeRecord) {
  // Builds the blob by hand, without encode_local_summary, so the cases can hold records of any
  // shape. It must follow the encoder's prefix and base64 form, or the rows that should open would
  // fail.
  const auto blob_of = [](std::string_view record) { return "lkz1." + base64::url_encode(record); };
  const struct {
    const char* record;
    bool opens;
  } cases[] = {
      {R"({"v":1,"summary":"done","model":"gpt-5","ts":"2026-01-02T03:04:05+00:00"})", true},
      {R"({"v":1,"summary":"done","model":"gpt-5","ts":"2026-01-02T03:04:05+00:00","extra":[1]})", true},
      {R"({"v":1,"summary":"done","ts":"2026-01-02T03:04:05+00:00"})", false},
      {R"({"v":1,"summary":"done","model":"gpt-5"})", false},
      {R"({"v":1,"summary":"done","model":5,"ts":"2026-01-02T03:04:05+00:00"})", false},
      {R"({"v":1,"summary":"done","model":"gpt-5","ts":"2026-01-02T03:04:05+00:00","summary":"other"})",
       false},
      {R"({"v":1,"v":1,"summary":"done","model":"gpt-5","ts":"2026-01-02T03:04:05+00:00"})", false},
      {R"({"v":2,"summary":"done","model":"gpt-5","ts":"2026-01-02T03:04:05+00:00"})", false},
      {R"({"v":1,"summary":"  ","model":"gpt-5","ts":"2026-01-02T03:04:05+00:00"})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_local_summary(blob_of(c.record)).has_value(), c.opens) << c.record;
  }
}

// Four items go in and four come out, but not the same four: the user message stays, the call and
// its result become text messages, the trigger goes and the summary prompt is appended.
TEST(Compaction, SummaryRequestFlattensToolItemsAndDropsTriggerAndTools) {
  const auto body = json::parse(R"({"model":"m","stream":true,"tools":[{}],"tool_choice":"auto","include":[],
    "parallel_tool_calls":true,"input":[
      {"role":"user","content":"hi"},
      {"type":"function_call","call_id":"c1","arguments":"{\"cmd\":\"ls\"}"},
      {"type":"function_call_output","call_id":"c1","output":[{"type":"input_text","text":"a.txt"},{"type":"input_image"}]},
      {"type":"compaction_trigger"}]})");
  auto summary = build_summary_request(body).as_object();
  EXPECT_FALSE(summary.contains("tools"));
  EXPECT_FALSE(summary.contains("tool_choice"));
  EXPECT_FALSE(summary.contains("include"));
  EXPECT_FALSE(summary.contains("parallel_tool_calls"));
  // Unlike the tool members, stream is kept and turned from true to false.
  EXPECT_EQ(summary.at("stream"), false);
  const auto& input = summary.at("input").as_array();
  ASSERT_EQ(input.size(), 4u);
  EXPECT_EQ(input[1].at("role"), "assistant");
  // The label carries the call id, then the item's type, and the arguments string follows exactly
  // as it came, without being parsed or escaped again.
  EXPECT_EQ(input[1].at("content").at(0).at("text"), "[tool call c1] function_call: {\"cmd\":\"ls\"}");
  // Output parts are joined with a newline. A part that is not text leaves its type in brackets,
  // so the summarising model still learns that an image was there.
  EXPECT_EQ(input[2].at("content").at(0).at("text"), "[tool result c1] a.txt\n[input_image]");
  EXPECT_EQ(std::string(input[3].at("content").at(0).at("text").as_string()), kSummaryPrompt);
  // Pins the length of the prompt; an edit that changes it has to change this number too.
  EXPECT_EQ(kSummaryPrompt.size(), 425u);

  // The members that stay keep the order Codex sent them in.
  const auto codex_order = json::parse(R"({"model":"m","instructions":"i","input":[],"tools":[{}],
    "tool_choice":"auto","parallel_tool_calls":true,"reasoning":{"effort":"high"},"store":false,
    "stream":true,"include":["reasoning.encrypted_content"],"prompt_cache_key":"k"})");
  // Four of the eleven members go and seven stay. Boost.JSON's plain object erase moves the last
  // member into the gap, which would put prompt_cache_key where tools stood, so removal has to
  // preserve order.
  const auto kept = build_summary_request(codex_order);
  std::string keys;
  for (const auto& member : kept.as_object()) keys += std::string(member.key()) + " ";
  EXPECT_EQ(keys, "model instructions input reasoning store stream prompt_cache_key ");
}

TEST(Compaction, SummaryTextOrWhyNot) {
  // An empty summary means a failure is expected. Only then are kind and detail compared, so the
  // values in the first row's last two places are filler.
  struct Case {
    const char* reply;
    std::optional<std::string> summary;
    core::CompactionFailure::Kind kind = core::CompactionFailure::Kind::NoText;
    std::string detail;
  };
  using K = core::CompactionFailure::Kind;
  // The first row joins " A" and "B " across two messages, one with content parts and one with a
  // plain string, and trims the ends to "AB". A reply without a status, or one that is not an
  // object, reports "missing". An error member outweighs a completed status.
  const Case cases[] = {
      {R"({"status":"completed","output":[{"type":"message","role":"assistant","content":[{"type":"output_text","text":" A"}]},
          {"type":"message","role":"assistant","content":"B "}]})",
       "AB", K::NoText, ""},
      {R"({"status":"incomplete","output":[]})", std::nullopt, K::NotCompleted, "incomplete"},
      {R"({"output":[]})", std::nullopt, K::NotCompleted, "missing"},
      {R"([1])", std::nullopt, K::NotCompleted, "missing"},
      {R"({"status":"completed","error":{"message":"quota"}})", std::nullopt, K::ModelError, "quota"},
      {R"({"status":"completed","output":[{"type":"message","role":"assistant","content":"  "}]})",
       std::nullopt, K::NoText, ""},
  };
  for (const auto& c : cases) {
    auto result = summary_message(json::parse(c.reply));
    if (c.summary) {
      // Has to come before std::get, which throws when the variant holds the other alternative.
      ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.reply;
      EXPECT_EQ(std::get<std::string>(result), *c.summary);
    } else {
      ASSERT_TRUE(std::holds_alternative<core::CompactionFailure>(result)) << c.reply;
      EXPECT_EQ(std::get<core::CompactionFailure>(result).kind, c.kind) << c.reply;
      EXPECT_EQ(std::get<core::CompactionFailure>(result).text, c.detail) << c.reply;
    }
  }
}

TEST(Compaction, StreamedSummaryReplyIsAggregated) {
  const std::string completed1 = R"(data: {"type":"response.completed","response":{"id":"1","output":[]}})";
  const std::string completed2 =
      R"(data: {"type":"response.completed","response":{"id":"2","status":"completed"}})";
  // One input mixes a leading byte order mark, LF and CRLF frame endings and the closing [DONE]
  // marker, which is not JSON. With two completed events, the later one wins.
  auto last =
      read_summary_stream("\xEF\xBB\xBF" + completed1 + "\n\n" + completed2 + "\r\n\r\ndata: [DONE]\n\n");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->at("id"), "2");
  auto filled = read_summary_stream(completed1 + "\n\n");
  ASSERT_TRUE(filled);
  // The status is filled in from the event type. Without that, summary_message would refuse the
  // streamed reply as not completed, with "missing" as the reason.
  EXPECT_EQ(filled->at("status"), "completed");
  // A later failure cancels a completed response already read. The type inside the data decides,
  // since the event line here only says "x".
  EXPECT_FALSE(read_summary_stream(completed1 + "\n\nevent: x\ndata: {\"type\":\"response.failed\"}\n\n"));
  EXPECT_FALSE(read_summary_stream("hello"));
}

// User messages are kept whether or not they carry a type member; the assistant message and the
// call are dropped. The compaction item always closes the list, even after an input that is not an
// array, which gives a list of one.
TEST(Compaction, CompactOutputKeepsUserMessagesThenTheItem) {
  const auto input =
      json::parse(R"([{"role":"user","content":"a"},{"type":"message","role":"user","content":"b"},
    {"type":"message","role":"assistant","content":"c"},{"type":"function_call","call_id":"x"}])");
  auto out = build_compact_output(input, "lkz1.blob").as_object();
  const auto& items = out.at("output").as_array();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], input.at(0));
  EXPECT_EQ(items[1], input.at(1));
  // regex_match has to match the whole id, so it is exactly "cmp_" and 32 lowercase hex digits, 36
  // characters in total.
  EXPECT_TRUE(std::regex_match(std::string(items[2].at("id").as_string()), std::regex("cmp_[0-9a-f]{32}")));
  EXPECT_EQ(items[2].at("encrypted_content"), "lkz1.blob");
  EXPECT_EQ(build_compact_output(json::value("x"), "b").at("output").as_array().size(), 1u);
}

TEST(Compaction, TriggerIsTheLastItemAndOwnItemsExpand) {
  EXPECT_TRUE(
      is_compaction_trigger(json::parse(R"({"input":[{"role":"user"},{"type":"compaction_trigger"}]})")));
  EXPECT_FALSE(
      is_compaction_trigger(json::parse(R"({"input":[{"type":"compaction_trigger"},{"role":"user"}]})")));
  // The blob can be pasted between the raw strings without escaping, because its alphabet has no
  // quote or backslash.
  auto body =
      json::parse(R"({"input":[{"type":"compaction","encrypted_content":")" + encode_local_summary("S", "m") +
                  R"("},{"type":"compaction","encrypted_content":"gAAAA-foreign"}]})");
  // The body is edited in place and the result counts the items replaced: one of the two, as the
  // foreign item keeps its place and content.
  EXPECT_EQ(expand_compaction_items(body), 1u);
  const auto& input = body.at("input").as_array();
  EXPECT_EQ(input[0].at("role"), "user");
  EXPECT_EQ(std::string(input[0].at("content").at(0).at("text").as_string()), handoff_text("S"));
  EXPECT_EQ(input[1].at("encrypted_content"), "gAAAA-foreign");
}

TEST(Compaction, TriggerStreamHasThreeEvents) {
  const auto usage = json::parse(R"({"input_tokens":3})");
  const auto text = trigger_stream_body("lkz1.b", "gpt-5", &usage);
  EXPECT_EQ(text.find("event: response.created\ndata: "), 0u);
  EXPECT_NE(text.find("event: response.output_item.done\ndata: "), std::string::npos);
  EXPECT_NE(text.find("event: response.completed\ndata: "), std::string::npos);
  // The closing response names the reply and its usage only: the item went in its own event.
  constexpr std::string_view completed_head = "event: response.completed\ndata: ";
  // Runs once with usage and once without. The cast gives both list elements the same pointer
  // type, which the braced list needs to be deduced.
  for (const auto* given : {&usage, static_cast<const json::value*>(nullptr)}) {
    const auto body = trigger_stream_body("lkz1.b", "gpt-5", given);
    const auto at = body.find(completed_head);
    ASSERT_NE(at, std::string::npos) << body;
    // The parser accepts trailing blank lines but no further text, so this also proves that the
    // completed event is the last one.
    auto completed = json::parse(body.substr(at + completed_head.size()));
    auto& response = completed.at("response").as_object();
    std::vector<std::string> keys;
    for (const auto& member : response) keys.emplace_back(member.key());
    // Without usage the member is left out, not written as null. Comparing vectors also fixes the
    // member order.
    const std::vector<std::string> expected =
        given ? std::vector<std::string>{"id", "object", "model", "status", "usage"}
              : std::vector<std::string>{"id", "object", "model", "status"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(response.at("status").as_string(), "completed");
    if (given) {
      EXPECT_EQ(json::serialize(response.at("usage")), R"({"input_tokens":3})");
    }
  }
  // Each event carries its number in the stream.
  EXPECT_NE(text.find(R"({"type":"response.created","sequence_number":0,)"), std::string::npos);
  EXPECT_NE(text.find(R"({"type":"response.output_item.done","sequence_number":1,)"), std::string::npos);
  EXPECT_NE(text.find(R"({"type":"response.completed","sequence_number":2,)"), std::string::npos);
}

}  // namespace
}  // namespace larkspan::proxy::convert
