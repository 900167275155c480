// The Responses event writer: frame format, member order and escaping.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "proxy/convert/codex_responses_sse.hpp"

namespace sse = larkspan::proxy::codex_responses_sse;
namespace json = boost::json;

namespace {

// Splits appended frames into (event name, data text), checking the frame shape.
std::vector<std::pair<std::string, std::string>> frames_of(std::string_view out) {
  // The checks here are EXPECT and not ASSERT, because a fatal assertion returns without a value
  // and this helper returns one.
  std::vector<std::pair<std::string, std::string>> frames;
  while (!out.empty()) {
    EXPECT_TRUE(out.starts_with("event: ")) << out;
    auto eol = out.find('\n');
    // The 7 skips "event: ". For "event: x.y" the newline is at index 10, so three characters are
    // taken and the name is "x.y".
    std::string name(out.substr(7, eol - 7));
    out.remove_prefix(eol + 1);
    EXPECT_TRUE(out.starts_with("data: ")) << out;
    // Searched after the event line has been removed, so the position counts from the start of
    // "data: ", whose length is the 6 below.
    auto end = out.find("\n\n");
    std::string data(out.substr(6, end - 6));
    // In server-sent events each line of a payload needs its own data prefix. A raw newline in the
    // JSON would cut the payload short for a client, so newlines in text must arrive here escaped.
    EXPECT_EQ(data.find('\n'), std::string::npos);
    out.remove_prefix(end + 2);
    auto parsed = json::parse(data);
    // The name is written twice in a frame, on the event line and as the payload's type, and
    // clients may dispatch on either, so the two must agree.
    EXPECT_EQ(parsed.at("type").as_string(), name);
    frames.emplace_back(std::move(name), std::move(data));
  }
  return frames;
}

}  // namespace

TEST(ResponsesEventWriter, EachBuilderWritesItsExactFrame) {
  // Both values are captured by reference in the cases below and shared between them. The builders
  // copy them into the frame as given: emit_failed writes this response with its status still
  // "in_progress".
  const json::value response = json::parse(R"({"id":"resp_1","status":"in_progress","output":[]})");
  const json::value call = json::parse(R"({"id":"fc_1","type":"function_call","arguments":""})");
  struct Case {
    std::function<void(sse::FrameOut)> build;
    std::string_view expected;
  };
  // Expected frames are literal text, because comparing parsed JSON would miss a changed member
  // order. In each one sequence_number comes straight after type. The arguments delta is a
  // broken-off fragment, {"a", which shows that a delta is written as an escaped string and need
  // not be valid JSON itself.
  const Case cases[] = {
      {[&](sse::FrameOut o) { sse::emit_created(o, response); },
       "event: response.created\ndata: "
       "{\"type\":\"response.created\",\"sequence_number\":41,\"response\":{\"id\":\"resp_1\",\"status\":"
       "\"in_progress\",\"output\":[]}}\n\n"},
      {[&](sse::FrameOut o) { sse::emit_failed(o, response); },
       "event: response.failed\ndata: "
       "{\"type\":\"response.failed\",\"sequence_number\":41,\"response\":{\"id\":\"resp_1\",\"status\":"
       "\"in_progress\",\"output\":[]}}\n\n"},
      {[&](sse::FrameOut o) { sse::emit_output_item_added(o, 3, call); },
       "event: response.output_item.added\ndata: "
       "{\"type\":\"response.output_item.added\",\"sequence_number\":41,\"output_index\":3,"
       "\"item\":{\"id\":\"fc_1\",\"type\":\"function_call\",\"arguments\":\"\"}}\n\n"},
      {[&](sse::FrameOut o) { sse::open_message_item(o, 0, "msg_1"); },
       "event: response.output_item.added\ndata: "
       "{\"type\":\"response.output_item.added\",\"sequence_number\":41,\"output_index\":0,"
       "\"item\":{\"id\":\"msg_1\",\"type\":\"message\",\"status\":\"in_progress\",\"role\":\"assistant\","
       "\"content\":[]}}\n\n"},
      {[&](sse::FrameOut o) { sse::emit_content_part_added(o, 0, "msg_1"); },
       "event: response.content_part.added\ndata: "
       "{\"type\":\"response.content_part.added\",\"sequence_number\":41,\"item_id\":\"msg_1\","
       "\"output_index\":0,\"content_index\":0,\"part\":{\"type\":\"output_text\",\"text\":\"\","
       "\"annotations\":[]}}"
       "\n\n"},
      {[&](sse::FrameOut o) { sse::emit_output_text_delta(o, 1, "msg_1", ""); },
       "event: response.output_text.delta\ndata: "
       "{\"type\":\"response.output_text.delta\",\"sequence_number\":41,\"item_id\":\"msg_1\","
       "\"output_index\":1,\"content_index\":0,\"delta\":\"\"}\n\n"},
      {[&](sse::FrameOut o) { sse::open_reasoning_item(o, 0, "rs_1"); },
       "event: response.output_item.added\ndata: "
       "{\"type\":\"response.output_item.added\",\"sequence_number\":41,\"output_index\":0,"
       "\"item\":{\"id\":\"rs_1\",\"type\":\"reasoning\",\"status\":\"in_progress\",\"summary\":[]}}\n\n"},
      {[&](sse::FrameOut o) { sse::emit_reasoning_summary_part_added(o, 0, "rs_1"); },
       "event: response.reasoning_summary_part.added\ndata: "
       "{\"type\":\"response.reasoning_summary_part.added\",\"sequence_number\":41,"
       "\"item_id\":\"rs_1\",\"output_index\":0,\"summary_index\":0,\"part\":{\"type\":\"summary_text\","
       "\"text\":\"\"}}"
       "\n\n"},
      {[&](sse::FrameOut o) { sse::emit_reasoning_summary_delta(o, 0, "rs_1", "th"); },
       "event: response.reasoning_summary_text.delta\ndata: "
       "{\"type\":\"response.reasoning_summary_text.delta\",\"sequence_number\":41,"
       "\"item_id\":\"rs_1\",\"output_index\":0,\"summary_index\":0,\"delta\":\"th\"}\n\n"},
      {[&](sse::FrameOut o) { sse::emit_function_arguments_delta(o, 2, "fc_1", "{\"a\""); },
       "event: response.function_call_arguments.delta\ndata: "
       "{\"type\":\"response.function_call_arguments.delta\",\"sequence_number\":41,"
       "\"item_id\":\"fc_1\",\"output_index\":2,\"delta\":\"{\\\"a\\\"\"}\n\n"},
      {[&](sse::FrameOut o) { sse::emit_function_arguments_done(o, 2, "fc_1", "{}"); },
       "event: response.function_call_arguments.done\ndata: "
       "{\"type\":\"response.function_call_arguments.done\",\"sequence_number\":41,"
       "\"item_id\":\"fc_1\",\"output_index\":2,\"arguments\":\"{}\"}\n\n"},
      {[&](sse::FrameOut o) { sse::emit_custom_tool_input_done(o, 2, "ctc_1", "raw"); },
       "event: response.custom_tool_call_input.done\ndata: "
       "{\"type\":\"response.custom_tool_call_input.done\",\"sequence_number\":41,"
       "\"item_id\":\"ctc_1\",\"output_index\":2,\"input\":\"raw\"}\n\n"},
      {[&](sse::FrameOut o) {
         // The object passed in has no sequence number. The writer puts it between the object's
         // first member and the rest: type, n becomes type, sequence_number, n.
         sse::sse_frame(o, "x.y", json::object{{"type", "x.y"}, {"n", 2.5}});
       },
       "event: x.y\ndata: {\"type\":\"x.y\",\"sequence_number\":41,\"n\":2.5}\n\n"},
  };
  for (const auto& c : cases) {
    // Each frame takes the stream's next number.
    std::string out;
    // Starting at 41 and not at 0 shows that the number comes from the caller's counter. Every
    // case gets a new string and counter, so no row depends on the one before.
    std::uint64_t written = 41;
    // FrameOut refers to the caller's string and counter. The frame takes the current value, 41,
    // and the counter then moves to 42, ready for the next frame.
    c.build(sse::FrameOut(out, written));
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(written, 42u) << c.expected;
  }
}

// Closing a text takes three frames in a fixed order: the text, then the part that holds it, then
// the item that holds the part. The full text is repeated in each, and the finished item is also
// returned to the caller.
TEST(ResponsesEventWriter, TextDoneWritesThreeFramesAndReturnsTheCompletedItem) {
  // An empty text still gets all three frames. The second text holds a newline, quotes, a tab and
  // characters beyond ASCII, so it passes frames_of and the comparison below only if escaping is
  // right in both directions.
  for (std::string_view text : {std::string_view(""), std::string_view("line\n\"q\" é ✓\t")}) {
    std::string out;
    std::uint64_t written = 0;
    auto item = sse::emit_output_text_done(sse::FrameOut(out, written), 4, "msg_9", text);
    auto frames = frames_of(out);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].first, "response.output_text.done");
    EXPECT_EQ(frames[1].first, "response.content_part.done");
    EXPECT_EQ(frames[2].first, "response.output_item.done");
    auto done = json::parse(frames[0].second);
    EXPECT_EQ(done.at("text").as_string(), text);
    EXPECT_EQ(done.at("content_index").as_int64(), 0);
    auto part = json::parse(frames[1].second);
    // Serialised text is compared because equality of Boost.JSON objects ignores the order of
    // members.
    EXPECT_EQ(json::serialize(part.at("part")),
              json::serialize(
                  json::object{{"type", "output_text"}, {"text", text}, {"annotations", json::array()}}));
    auto item_frame = json::parse(frames[2].second);
    EXPECT_EQ(item_frame.at("output_index").as_int64(), 4);
    // The item in the stream, the item returned and the one built by item_object have to be the
    // same, so a caller can reuse the returned item in its closing response without it differing
    // from what the client saw.
    EXPECT_EQ(json::serialize(item_frame.at("item")), json::serialize(item));
    EXPECT_EQ(json::serialize(item), json::serialize(sse::item_object("msg_9", text)));
    EXPECT_EQ(item.at("status").as_string(), "completed");
    EXPECT_TRUE(out.ends_with("}\n\n"));
    // Three frames from a counter at 0 take numbers 0, 1 and 2 and leave it at 3, so the item
    // frame carries 2.
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(item_frame.at("sequence_number").as_int64(), 2);
  }
}

// The last argument says whether a summary part was opened earlier. If not, its closing frames are
// left out, since they would close something the client never saw open; the item itself is closed
// either way.
TEST(ResponsesEventWriter, ReasoningDoneWritesSummaryFramesOnlyWhenTheSummaryWasOpened) {
  const json::value item = json::parse(R"({"id":"rs_1","type":"reasoning","summary":[]})");
  std::string closed;
  // Shared by both calls below, like one stream. The first call uses number 0, which is why the
  // second starts at 1.
  std::uint64_t written = 0;
  sse::emit_reasoning_summary_done(sse::FrameOut(closed, written), 0, "rs_1", "", item, false);
  auto frames = frames_of(closed);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first, "response.output_item.done");

  // A second string keeps the first call's frame out of the count, while the numbering runs on.
  std::string opened;
  sse::emit_reasoning_summary_done(sse::FrameOut(opened, written), 0, "rs_1", "plan", item, true);
  frames = frames_of(opened);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(
      frames[0].second,
      R"({"type":"response.reasoning_summary_text.done","sequence_number":1,"item_id":"rs_1","output_index":0,"summary_index":0,"text":"plan"})");
  EXPECT_EQ(
      frames[1].second,
      R"({"type":"response.reasoning_summary_part.done","sequence_number":2,"item_id":"rs_1","output_index":0,"summary_index":0,"part":{"type":"summary_text","text":"plan"}})");
  EXPECT_EQ(frames[2].first, "response.output_item.done");
}

// Two spellings of the marker are accepted, and only as the entire text. A leading space, a
// trailing newline or other letter case makes it ordinary text, so callers must not trim or
// reformat a result before asking.
TEST(ResponsesEventWriter, ToolResultErrorMarkerIsByteExact) {
  EXPECT_TRUE(sse::is_tool_result_error_marker("[larkspan:tool-result-error]"));
  EXPECT_TRUE(sse::is_tool_result_error_marker("[fennick:tool-result-error]"));
  for (std::string_view near : {" [larkspan:tool-result-error]", "[larkspan:tool-result-error]\n",
                                "[LARKSPAN:tool-result-error]", ""}) {
    EXPECT_FALSE(sse::is_tool_result_error_marker(near)) << near;
  }
}
