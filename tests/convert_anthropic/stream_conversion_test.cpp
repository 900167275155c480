// Anthropic event streams to Responses events, and whole replies to Responses objects.
#include "proxy/convert/anthropic/stream_conversion.hpp"

#include <gtest/gtest.h>

#include "json_helpers.hpp"
#include "proxy/convert/anthropic/carriers.hpp"
#include "proxy/convert/anthropic/whole_reply.hpp"
#include "proxy/convert/responses_tools.hpp"
#include "proxy/core/sse.hpp"

namespace larkspan::proxy::anthropic::stream {
namespace {

using testing_anthropic::C;
using testing_anthropic::J;
namespace json = boost::json;

struct Frame {
  std::string event;
  json::value data;
};

std::vector<Frame> frames_of(std::string_view text) {
  std::vector<Frame> out;
  auto [events, rest] = sse::split_events(text);
  EXPECT_TRUE(rest.empty()) << rest;
  for (auto e : events) {
    auto block = sse::parse_sse_block(e);
    EXPECT_TRUE(block && block->event);
    out.push_back({*block->event, json::parse(block->data)});
    EXPECT_EQ(out.back().data.at("type").get_string(), out.back().event);
    // Every event carries its number in the stream, counted from 0.
    const auto* number = out.back().data.as_object().if_contains("sequence_number");
    EXPECT_TRUE(number && number->is_number() && number->to_number<std::uint64_t>() == out.size() - 1)
        << out.back().event << " at " << out.size() - 1;
  }
  return out;
}

std::vector<std::string> names(const std::vector<Frame>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(f.event);
  return out;
}

std::shared_ptr<const ChatToolTable> tools_of(std::string_view request) {
  return std::make_shared<const ChatToolTable>(convert::build_tool_table(J(request)));
}

std::string event(std::string_view data) {
  auto v = J(data);
  return "event: " + std::string(v.at("type").get_string()) + "\ndata: " + std::string(data) + "\n\n";
}

/// Feeds the upstream text in pieces of `step` bytes and then ends it.
std::string convert(std::string_view upstream, std::shared_ptr<const ChatToolTable> tools = nullptr,
                    std::size_t step = 0) {
  AnthropicSseConverter converter(tools ? tools : std::make_shared<const ChatToolTable>());
  std::string out;
  if (step == 0) step = upstream.size() ? upstream.size() : 1;
  for (std::size_t i = 0; i < upstream.size() && !converter.over(); i += step)
    converter.push(upstream.substr(i, step), out);
  converter.finish(out);
  return out;
}

/// Feeds the upstream text one event to a chunk (the rest after the last event as a chunk
/// of its own) and then ends it: the end comes after a chunk whose events were all taken.
std::string convert_by_event(std::string_view upstream) {
  AnthropicSseConverter converter(std::make_shared<const ChatToolTable>());
  std::string out;
  std::size_t at = 0;
  while (at < upstream.size() && !converter.over()) {
    std::size_t length = upstream.size() - at;
    bool found = false;
    auto first_end = [&](const sse::EventEnds::End& end) {
      if (!found) length = end.next;
      found = true;
    };
    sse::EventEnds().read(upstream.substr(at), first_end);
    converter.push(upstream.substr(at, length), out);
    at += length;
  }
  converter.finish(out);
  return out;
}

const std::string kStart = event(
    R"({"type":"message_start","message":{"id":"msg_1","model":"claude-sonnet-4-5","usage":{"input_tokens":10,"output_tokens":1,"cache_read_input_tokens":100,"cache_creation_input_tokens":5}}})");
const std::string kDelta =
    event(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":20}})");
const std::string kStop = event(R"({"type":"message_stop"})");

std::string typical_reply() {
  return kStart +
         event(
             R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})") +
         event(
             R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Let me "}})") +
         event(
             R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"look."}})") +
         event(
             R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"sig-1"}})") +
         event(R"({"type":"content_block_stop","index":0})") +
         event(R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})") +
         event(
             R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Checking "}})") +
         event(R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"files."}})") +
         event(R"({"type":"content_block_stop","index":1})") +
         event(
             R"({"type":"content_block_start","index":2,"content_block":{"type":"server_tool_use","id":"s","name":"web"}})") +
         event(
             R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"toolu_a","name":"shell","input":{}}})") +
         event(
             R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"{\"cmd\":"}})") +
         event(
             R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"\"ls\"}"}})") +
         event(R"({"type":"content_block_stop","index":3})") +
         event(
             R"({"type":"content_block_start","index":4,"content_block":{"type":"tool_use","id":"toolu_b","name":"shell","input":{}}})") +
         event(
             R"({"type":"content_block_delta","index":4,"delta":{"type":"input_json_delta","partial_json":"{\"cmd\":\"pwd\"}"}})") +
         event(R"({"type":"content_block_stop","index":4})") + kDelta + event(R"({"type":"ping"})") + kStop;
}

TEST(StreamConversion, TypicalReplyGivesTheResponsesEventSequence) {
  const auto tools =
      tools_of(R"({"tools":[{"type":"function","name":"shell","parameters":{"type":"object"}}]})");
  const std::string whole = convert(typical_reply(), tools);
  // Chunk boundaries anywhere give the same frames.
  EXPECT_EQ(convert(typical_reply(), tools, 1), whole);
  EXPECT_EQ(convert(typical_reply(), tools, 7), whole);

  const auto frames = frames_of(whole);
  EXPECT_EQ(names(frames), (std::vector<std::string>{"response.created",
                                                     "response.in_progress",
                                                     "response.output_item.added",
                                                     "response.reasoning_summary_part.added",
                                                     "response.reasoning_summary_text.delta",
                                                     "response.reasoning_summary_text.delta",
                                                     "response.reasoning_summary_text.done",
                                                     "response.reasoning_summary_part.done",
                                                     "response.output_item.done",
                                                     "response.output_item.added",
                                                     "response.content_part.added",
                                                     "response.output_text.delta",
                                                     "response.output_text.delta",
                                                     "response.output_text.done",
                                                     "response.content_part.done",
                                                     "response.output_item.done",
                                                     "response.output_item.added",
                                                     "response.function_call_arguments.delta",
                                                     "response.function_call_arguments.delta",
                                                     "response.function_call_arguments.done",
                                                     "response.output_item.done",
                                                     "response.output_item.added",
                                                     "response.function_call_arguments.delta",
                                                     "response.function_call_arguments.done",
                                                     "response.output_item.done",
                                                     "response.completed"}));
  EXPECT_EQ(frames[0].data.at("response").at("id").get_string(), "resp_msg_1");
  EXPECT_EQ(frames[2].data.at("item").at("id").get_string(), "rs_resp_msg_1_0");
  const auto& reasoning = frames[8].data.at("item");
  EXPECT_EQ(C(reasoning.at("summary")), R"([{"type":"summary_text","text":"Let me look."}])");
  auto block = anthropic::decode_thinking_carrier(reasoning.at("encrypted_content").get_string());
  ASSERT_TRUE(block);
  EXPECT_EQ(C(*block), R"({"type":"thinking","thinking":"Let me look.","signature":"sig-1"})");
  EXPECT_EQ(frames[9].data.at("item").at("id").get_string(), "resp_msg_1_msg_1");
  EXPECT_EQ(frames[15].data.at("item").at("content").at(0).at("text").get_string(), "Checking files.");
  // The server-side block takes no output index.
  EXPECT_EQ(frames[16].data.at("output_index").as_int64(), 2);
  EXPECT_EQ(
      C(frames[16].data.at("item")),
      R"({"id":"fc_toolu_a","type":"function_call","status":"in_progress","call_id":"toolu_a","name":"shell","arguments":""})");
  EXPECT_EQ(frames[19].data.at("arguments").get_string(), R"({"cmd":"ls"})");
  EXPECT_EQ(frames[21].data.at("output_index").as_int64(), 3);

  const auto& response = frames.back().data.at("response");
  EXPECT_EQ(response.at("status").get_string(), "completed");
  EXPECT_EQ(response.at("output").get_array().size(), 4u);
  EXPECT_EQ(
      C(response.at("usage")),
      R"({"input_tokens":115,"output_tokens":20,"total_tokens":135,"output_tokens_details":{"reasoning_tokens":0},"input_tokens_details":{"cached_tokens":100,"cache_write_tokens":5},"cache_creation_input_tokens":5})");
}

/// A JSON object nesting `levels` levels: {"a":{"a":...1...}}.
std::string nested(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += R"({"a":)";
  return text + "1" + std::string(static_cast<std::size_t>(levels), '}');
}

/// A tool_use block whose start carries its whole input, then its stop.
std::string tool_block_with_input(const std::string& input) {
  // Written out: the test's own reading of an event stops far short of such depths.
  return "event: content_block_start\ndata: " +
         std::string(
             R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"toolu_d","name":"shell","input":)") +
         input + "}}\n\n" + event(R"({"type":"content_block_stop","index":0})");
}

struct EndCase {
  std::string name;
  std::string upstream;
  std::vector<std::string> events;
  std::string last_check;  // a fragment expected in the last frame's data
};

TEST(StreamConversion, EndingsAndFailures) {
  const std::string text_start =
      event(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  const std::string text_delta =
      event(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})");
  const std::vector<EndCase> cases = {
      {"error first",
       event(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})") + kStart,
       {"response.failed"},
       R"("status":"failed","model":"","output":[],"usage":{"input_tokens":0,"output_tokens":0,"total_tokens":0,"output_tokens_details":{"reasoning_tokens":0}},"error":{"message":"Overloaded","type":"overloaded_error"})"},
      {"ends after message_start",
       kStart,
       {"response.created", "response.in_progress", "response.failed"},
       R"("type":"stream_truncated")"},
      {"text without stop reason",
       kStart + text_start + text_delta,
       {"response.created", "response.in_progress", "response.output_item.added",
        "response.content_part.added", "response.output_text.delta", "response.output_text.done",
        "response.content_part.done", "response.output_item.done", "response.completed"},
       R"("status":"incomplete")"},
      {"stop reason without message_stop",
       kStart + text_start + text_delta + kDelta,
       {"response.created", "response.in_progress", "response.output_item.added",
        "response.content_part.added", "response.output_text.delta", "response.output_text.done",
        "response.content_part.done", "response.output_item.done", "response.completed"},
       R"("status":"completed")"},
      {"event name with empty data finishes",
       kStart + "event: message_stop\ndata: {}\n\n",
       {"response.created", "response.in_progress", "response.completed"},
       R"("status":"completed")"},
      {"ping by type does nothing",
       kStart + "event: message_stop\ndata: {\"type\":\"ping\"}\n\n",
       {"response.created", "response.in_progress", "response.failed"},
       R"("stream_truncated")"},
      {"data over several lines",
       "event: message_start\ndata: {\"type\":\"message_start\",\ndata: "
       "\"message\":{\"id\":\"resp_x\"}}\n\n" +
           kStop,
       {"response.created", "response.in_progress", "response.completed"},
       R"("id":"resp_x")"},
      {"empty id",
       event(R"({"type":"message_start","message":{"id":""}})") + kStop,
       {"response.created", "response.in_progress", "response.completed"},
       R"("id":"resp_")"},
      {"no message_start",
       kStop,
       {"response.created", "response.in_progress", "response.completed"},
       R"("id":"resp_larkspan")"},
      {"json body",
       R"({"id":"msg_9","type":"message","content":[{"type":"text","text":"Whole"}],"stop_reason":"end_turn"})",
       {"response.created", "response.in_progress", "response.output_item.added",
        "response.content_part.added", "response.output_text.delta", "response.output_text.done",
        "response.content_part.done", "response.output_item.done", "response.completed"},
       R"("id":"resp_msg_9")"},
      {"json that does not parse", "{\"id\":", {"response.failed"}, R"("stream_truncated")"},
      // JSON past the parse's limit (the event's 257th level) is no noise to skip: the reply fails.
      {"event nesting past the parse's limit",
       kStart + tool_block_with_input(nested(255)) + kDelta + kStop,
       {"response.created", "response.in_progress", "response.failed"},
       R"(The upstream reply nests deeper than 256 levels","type":"stream_error"})"},
      {"json body nesting past the parse's limit",
       R"({"id":"msg_9","type":"message","content":[{"type":"tool_use","id":"toolu_d","name":"shell","input":)" +
           nested(300) + R"(}],"stop_reason":"tool_use"})",
       {"response.failed"},
       R"(The upstream reply nests deeper than 256 levels")"},
  };
  for (const auto& c : cases) {
    for (const bool by_event : {false, true}) {
      const auto frames = frames_of(by_event ? convert_by_event(c.upstream) : convert(c.upstream));
      const std::string label = c.name + (by_event ? ", one event a chunk" : ", one chunk");
      EXPECT_EQ(names(frames), c.events) << label;
      if (!frames.empty()) {
        EXPECT_NE(C(frames.back().data).find(c.last_check), std::string::npos)
            << label << C(frames.back().data);
      }
    }
  }
}

TEST(StreamConversion, UpstreamErrorsEndTheStream) {
  AnthropicSseConverter converter(std::make_shared<const ChatToolTable>());
  std::string out;
  converter.push(kStart, out);
  converter.fail_upstream("connection reset", out);
  auto frames = frames_of(out);
  ASSERT_EQ(frames.back().event, "response.failed");
  EXPECT_EQ(frames.back().data.at("response").at("error").at("type").get_string(), "stream_error");
  EXPECT_TRUE(converter.over());

  // After message_stop nothing more comes, an upstream error included.
  AnthropicSseConverter done(std::make_shared<const ChatToolTable>());
  std::string finished;
  done.push(kStart + kStop, finished);
  const auto before = finished.size();
  done.push(event(R"({"type":"ping"})"), finished);
  done.fail_upstream("late", finished);
  done.finish(finished);
  EXPECT_EQ(finished.size(), before);
}

TEST(StreamConversion, ToolCallArguments) {
  const auto tools = tools_of(R"({"tools":[
      {"type":"function","name":"Read","parameters":{"type":"object"}},
      {"type":"custom","name":"apply_patch","description":"patch"},
      {"type":"function","name":"pick","parameters":{"anyOf":[{"type":"object"}]}},
      {"type":"function","name":"shell","parameters":{"type":"object"}}]})");
  auto call = [&](std::string_view name, std::string_view id, std::vector<std::string_view> pieces,
                  bool stop_reason) {
    std::string up =
        kStart +
        event(fmt::format(
            R"({{"type":"content_block_start","index":0,"content_block":{{"type":"tool_use","id":"{}","name":"{}","input":{{}}}}}})",
            id, name));
    for (auto p : pieces) {
      json::object d{{"type", "content_block_delta"},
                     {"index", 0},
                     {"delta", json::object{{"type", "input_json_delta"}, {"partial_json", p}}}};
      up += event(C(d));
    }
    up += event(R"({"type":"content_block_stop","index":0})");
    if (stop_reason) up += event(R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"}})") + kStop;
    return frames_of(convert(up, tools));
  };

  // Read: no argument deltas; an empty pages member is removed.
  auto read = call("Read", "t1", {R"({"path":"a",)", R"("pages":""})"}, true);
  EXPECT_EQ(names(read)[3], "response.function_call_arguments.done");
  EXPECT_EQ(read[3].data.at("arguments").get_string(), R"({"path":"a"})");

  // Empty arguments become "{}".
  auto empty = call("shell", "t2", {}, true);
  EXPECT_EQ(empty[3].data.at("arguments").get_string(), "{}");

  // A custom tool gets its input done event and no deltas.
  auto custom = call("apply_patch", "t3", {R"({"input":"*** Begin Patch"})"}, true);
  EXPECT_EQ(custom[3].event, "response.custom_tool_call_input.done");
  EXPECT_EQ(custom[3].data.at("input").get_string(), "*** Begin Patch");
  EXPECT_EQ(
      C(custom[4].data.at("item")),
      R"({"id":"ctc_t3","type":"custom_tool_call","status":"completed","call_id":"t3","name":"apply_patch","input":"*** Begin Patch"})");

  // An enveloped tool: the call id carries the upstream id, the envelope is taken off.
  auto picked = call("pick", "toolu_01", {R"({"arguments":{"a":1}})"}, true);
  EXPECT_EQ(picked[2].data.at("item").at("call_id").get_string(), "call_lk_ae1_dG9vbHVfMDE");
  EXPECT_EQ(picked[3].data.at("arguments").get_string(), R"({"a":1})");
  auto bad_envelope = call("pick", "toolu_01", {R"({"arguments":"x"})"}, true);
  EXPECT_EQ(bad_envelope.back().event, "response.failed");
  EXPECT_EQ(bad_envelope.back().data.at("response").at("error").at("type").get_string(),
            "invalid_tool_arguments");
  // The whole reply fails; the call announced stays open and is not listed.
  EXPECT_EQ(bad_envelope[names(bad_envelope).size() - 2].event, "response.output_item.added");
  EXPECT_TRUE(bad_envelope.back().data.at("response").at("output").as_array().empty());

  // Arguments cut off after five bytes: the call is replaced by a message; max_tokens makes it incomplete.
  auto cut = call("shell", "t4", {R"({"a":)"}, true);
  EXPECT_EQ(names(cut),
            (std::vector<std::string>{"response.created", "response.in_progress",
                                      "response.output_item.added", "response.function_call_arguments.delta",
                                      "response.output_item.done", "response.completed"}));
  EXPECT_EQ(cut[4].data.at("item").at("type").get_string(), "message");
  EXPECT_EQ(cut[4].data.at("item").at("id").get_string(), "resp_msg_1_msg_0");
  EXPECT_EQ(cut.back().data.at("response").at("status").get_string(), "incomplete");

  // A call still open when the upstream ends is closed as incomplete, without a done event for its arguments.
  auto open = frames_of(convert(
      kStart +
          event(
              R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t5","name":"shell","input":{"x":1}}})"),
      tools));
  EXPECT_EQ(names(open), (std::vector<std::string>{"response.created", "response.in_progress",
                                                   "response.output_item.added", "response.output_item.done",
                                                   "response.completed"}));
  EXPECT_EQ(open[3].data.at("item").at("status").get_string(), "incomplete");
  EXPECT_EQ(open[3].data.at("item").at("arguments").get_string(), R"({"x":1})");

  // An input nesting to the parse's limit (its event's 256th level) is read and reaches Codex whole.
  auto deepest = frames_of(convert(kStart + tool_block_with_input(nested(254)) + kDelta + kStop, tools));
  ASSERT_EQ(deepest.back().event, "response.completed");
  EXPECT_EQ(deepest[3].event, "response.function_call_arguments.done");
  EXPECT_EQ(deepest[3].data.at("arguments").get_string(), nested(254));
}

TEST(StreamConversion, AnnouncedItemsAndHowTheyEnd) {
  const std::string text_start =
      event(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  struct Case {
    std::string name;
    std::string upstream;
    std::vector<std::string> events;
    std::string output;  // the terminal response's output
  };
  const std::vector<Case> cases = {
      {"a thinking block without signature gets no done events and no item",
       kStart +
           event(
               R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})") +
           event(
               R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hmm"}})") +
           event(R"({"type":"content_block_stop","index":0})") + kDelta + kStop,
       {"response.created", "response.in_progress", "response.output_item.added",
        "response.reasoning_summary_part.added", "response.reasoning_summary_text.delta",
        "response.completed"},
       "[]"},
      {"a redacted block without data gets no item either",
       kStart +
           event(R"({"type":"content_block_start","index":0,"content_block":{"type":"redacted_thinking"}})") +
           event(R"({"type":"content_block_stop","index":0})") + kDelta + kStop,
       {"response.created", "response.in_progress", "response.output_item.added", "response.completed"},
       "[]"},
      {"a failure leaves the items it did not finish open",
       kStart + text_start +
           event(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})") +
           event(
               R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t","name":"shell","input":{}}})") +
           event(R"({"type":"error","error":{"type":"api_error","message":"boom"}})"),
       {"response.created", "response.in_progress", "response.output_item.added",
        "response.content_part.added", "response.output_text.delta", "response.output_item.added",
        "response.failed"},
       "[]"},
      {"a failure lists what was finished",
       kStart + text_start +
           event(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})") +
           event(R"({"type":"content_block_stop","index":0})") +
           event(R"({"type":"error","error":{"type":"api_error","message":"boom"}})"),
       {"response.created", "response.in_progress", "response.output_item.added",
        "response.content_part.added", "response.output_text.delta", "response.output_text.done",
        "response.content_part.done", "response.output_item.done", "response.failed"},
       R"([{"id":"resp_msg_1_msg_0","type":"message","status":"completed","role":"assistant","content":[{"type":"output_text","text":"Hi","annotations":[]}]}])"},
      {"a block index that comes again replaces the first block, whose item stays open",
       kStart + text_start +
           event(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"first"}})") +
           text_start +
           event(
               R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"second"}})") +
           event(R"({"type":"content_block_stop","index":0})") + kDelta + kStop,
       {"response.created", "response.in_progress", "response.output_item.added",
        "response.content_part.added", "response.output_text.delta", "response.output_item.added",
        "response.content_part.added", "response.output_text.delta", "response.output_text.done",
        "response.content_part.done", "response.output_item.done", "response.completed"},
       R"([{"id":"resp_msg_1_msg_1","type":"message","status":"completed","role":"assistant","content":[{"type":"output_text","text":"second","annotations":[]}]}])"},
      {"a tool_use whose name is not a string has the empty name",
       kStart +
           event(
               R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"toolu_1","name":7,"input":{}}})") +
           event(R"({"type":"content_block_stop","index":0})") + kDelta + kStop,
       {"response.created", "response.in_progress", "response.output_item.added",
        "response.function_call_arguments.done", "response.output_item.done", "response.completed"},
       R"([{"id":"fc_toolu_1","type":"function_call","status":"completed","call_id":"toolu_1","name":"","arguments":"{}"}])"},
      {"a tool_use without id has the empty id",
       kStart +
           event(
               R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":{"x":1},"name":"shell","input":{"a":1}}})") +
           event(R"({"type":"content_block_stop","index":0})") + kDelta + kStop,
       {"response.created", "response.in_progress", "response.output_item.added",
        "response.function_call_arguments.done", "response.output_item.done", "response.completed"},
       R"([{"id":"fc_","type":"function_call","status":"completed","call_id":"","name":"shell","arguments":"{\"a\":1}"}])"},
      {"a tool_use that has no id at all",
       kStart +
           event(
               R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","name":"shell","input":{}}})") +
           event(R"({"type":"content_block_stop","index":0})") + kDelta + kStop,
       {"response.created", "response.in_progress", "response.output_item.added",
        "response.function_call_arguments.done", "response.output_item.done", "response.completed"},
       R"([{"id":"fc_","type":"function_call","status":"completed","call_id":"","name":"shell","arguments":"{}"}])"},
  };
  for (const auto& c : cases) {
    const std::string whole = convert(c.upstream);
    EXPECT_EQ(convert(c.upstream, nullptr, 1), whole) << c.name;
    const auto frames = frames_of(whole);
    EXPECT_EQ(names(frames), c.events) << c.name;
    ASSERT_FALSE(frames.empty()) << c.name;
    EXPECT_EQ(C(frames.back().data.at("response").at("output")), c.output) << c.name;
  }
}

TEST(WholeReply, MessagesToResponsesObjects) {
  using anthropic::anthropic_response_to_responses;
  const auto tools =
      tools_of(R"({"tools":[{"type":"function","name":"Read"},{"type":"function","name":"f"}]})");
  auto convert_whole = [&](std::string_view message) {
    auto r = anthropic_response_to_responses(J(message), *tools);
    return r ? C(*r) : "error: " + r.error().display() + " " + std::to_string(error::status_code(r.error()));
  };
  EXPECT_EQ(
      convert_whole(
          R"({"id":"msg_R","model":"m","content":[{"type":"text","text":"Hi"},{"type":"text","text":" there"},{"type":"tool_use","id":"t1","name":"f","input":{"b":1,"a":2}},{"type":"text","text":"bye"}],"stop_reason":"tool_use","usage":{"input_tokens":10,"output_tokens":20,"cache_read_input_tokens":100,"cache_creation_input_tokens":5}})"),
      C(J(R"({"id":"resp_msg_R","object":"response","created_at":0,"status":"completed","model":"m","output":[
              {"id":"resp_msg_R_msg_0","type":"message","status":"completed","role":"assistant","content":[{"type":"output_text","text":"Hi","annotations":[]},{"type":"output_text","text":" there","annotations":[]}]},
              {"id":"fc_t1","type":"function_call","status":"completed","call_id":"t1","name":"f","arguments":"{\"a\":2,\"b\":1}"},
              {"id":"resp_msg_R_msg_2","type":"message","status":"completed","role":"assistant","content":[{"type":"output_text","text":"bye","annotations":[]}]}],
              "usage":{"input_tokens":115,"output_tokens":20,"total_tokens":135,"output_tokens_details":{"reasoning_tokens":0},"input_tokens_details":{"cached_tokens":100,"cache_write_tokens":5},"cache_creation_input_tokens":5}})")));
  auto thinking = J(convert_whole(
      R"({"content":[{"type":"thinking","thinking":"t","signature":"s"},{"type":"text","text":"x"}],"stop_reason":"max_tokens"})"));
  EXPECT_EQ(thinking.at("output").at(0).at("id").get_string(), "rs_resp_larkspan_0");
  EXPECT_EQ(thinking.at("output").at(1).at("id").get_string(), "resp_larkspan_msg_1");
  EXPECT_EQ(C(thinking.at("incomplete_details")), R"({"reason":"max_output_tokens"})");
  auto unsigned_thinking = J(convert_whole(
      R"({"id":"","content":[{"type":"thinking","thinking":"t"},{"type":"text","text":"x"},{"type":"text","text":5}],"stop_reason":"refusal"})"));
  EXPECT_EQ(unsigned_thinking.at("output").get_array().size(), 1u);
  EXPECT_EQ(unsigned_thinking.at("output").at(0).at("id").get_string(), "resp_larkspan_msg_0");
  EXPECT_EQ(C(unsigned_thinking.at("incomplete_details")), R"({"reason":"content_filter"})");
  auto read = J(convert_whole(
      R"({"content":[{"type":"tool_use","id":"t","name":"Read","input":{"path":"a","pages":""}},{"type":"tool_use","id":"u","name":"f"}]})"));
  EXPECT_EQ(read.at("output").at(0).at("arguments").get_string(), R"({"path":"a"})");
  EXPECT_EQ(read.at("output").at(1).at("arguments").get_string(), "null");
  EXPECT_EQ(
      convert_whole("[1]"),
      C(J(R"({"id":"resp_larkspan","object":"response","created_at":0,"status":"completed","model":"","output":[],"usage":{"input_tokens":0,"output_tokens":0,"total_tokens":0,"output_tokens_details":{"reasoning_tokens":0}}})")));

  EXPECT_EQ(convert_whole(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"),
            "error: Format conversion error: Anthropic upstream overloaded_error: Overloaded 422");
  EXPECT_EQ(convert_whole(R"({"error":"boom"})"),
            "error: Format conversion error: Anthropic upstream error: boom 422");
  EXPECT_EQ(convert_whole(R"({"type":"error"})"),
            "error: Format conversion error: Anthropic upstream error: Anthropic upstream returned an error "
            "envelope 422");
}

TEST(WholeReply, WholeMessagesBecomeTheSameEventsAsStreams) {
  const auto tools = tools_of(R"({"tools":[{"type":"function","name":"f"}]})");
  const std::string frames = anthropic_stream_to_responses(
      J(R"({"id":"msg_1","model":"m","content":[{"type":"thinking","thinking":"t","signature":"s"},{"type":"text","text":"Hi"},{"type":"tool_use","id":"t1","name":"f","input":{"a":1}}],"stop_reason":"tool_use","usage":{"input_tokens":1,"output_tokens":2}})"),
      tools);
  const auto parsed = frames_of(frames);
  const auto& response = parsed.back().data.at("response");
  EXPECT_EQ(response.at("status").get_string(), "completed");
  EXPECT_EQ(response.at("output").get_array().size(), 3u);
  EXPECT_EQ(response.at("output").at(2).at("arguments").get_string(), R"({"a":1})");
  EXPECT_EQ(response.at("usage").at("total_tokens").as_int64(), 3);
  EXPECT_EQ(parsed[0].data.at("response").at("usage").at("input_tokens").as_int64(), 1);
  EXPECT_EQ(names(frames_of(anthropic_stream_to_responses(J("[]"), tools))),
            std::vector<std::string>{"response.failed"});
  EXPECT_EQ(names(frames_of(
                anthropic_stream_to_responses(J(R"({"type":"error","error":{"message":"x"}})"), tools))),
            std::vector<std::string>{"response.failed"});
}

}  // namespace
}  // namespace larkspan::proxy::anthropic::stream
