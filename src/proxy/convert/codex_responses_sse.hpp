// The one writer of Responses streaming events in the program: the Chat and
// Anthropic stream converters build every event Codex reads through these
// builders. Stateless plain functions: the calling converter owns ids, indexes,
// accumulated texts and the order of events. Never validates, never fails.
//
// Frames: every builder APPENDS its finished frame(s) to the caller's output
// buffer ("event: NAME\ndata: {compact JSON}\n\n", "type" first and equal to
// NAME, then "sequence_number", then the members in a fixed order; no
// id/retry/comment lines). A converter keeps one `std::string` per upstream
// chunk and hands it to the relay as the bytes to send, so a chunk costs one
// buffer and no copies. The stream's event count lives with the converter: each
// frame takes the next number as it is written (0 for the stream's first event).
//
// Order Codex expects (kept by callers):
//   start:     emit_created, emit_in_progress (response in status "in_progress")
//   message:   open_message_item, emit_content_part_added, emit_output_text_delta*,
//              emit_output_text_done (three frames)
//   reasoning: open_reasoning_item, emit_reasoning_summary_part_added,
//              emit_reasoning_summary_delta*, emit_reasoning_summary_done(..., true);
//              a reasoning item without summary text closes with summary_opened false
//   tool call: emit_output_item_added(call item), emit_function_arguments_delta*,
//              emit_function_arguments_done (or emit_custom_tool_input_done),
//              emit_output_item_done(finished item)
//   end:       exactly one emit_completed or emit_failed, last.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace larkspan::proxy::codex_responses_sse {

/// Where the frames of one converted stream go: the buffer of the chunk being
/// written and the stream's count of events written so far, which numbers them.
class FrameOut {
 public:
  FrameOut(std::string& bytes, std::uint64_t& events_written) : bytes_(&bytes), count_(&events_written) {}
  std::string& bytes() const { return *bytes_; }
  /// The "sequence_number" of the frame about to be written.
  std::uint64_t take_number() const { return (*count_)++; }

 private:
  std::string* bytes_;
  std::uint64_t* count_;
};

/// Appends one frame for `data`: its "type" (the event name), the sequence
/// number, then its other members as given.
void sse_frame(FrameOut out, std::string_view event_name, const boost::json::object& data);

/// {"type", "response"} for "response.created", "response.in_progress",
/// "response.completed" and "response.failed".
void emit_created(FrameOut out, const boost::json::value& response);
void emit_in_progress(FrameOut out, const boost::json::value& response);
void emit_completed(FrameOut out, const boost::json::value& response);
void emit_failed(FrameOut out, const boost::json::value& response);

/// {"type", "output_index", "item"} for "response.output_item.added" / ".done".
void emit_output_item_added(FrameOut out, std::uint32_t output_index, const boost::json::value& item);
/// With `rendered_item`, the item's JSON text as written also goes there.
void emit_output_item_done(FrameOut out, std::uint32_t output_index, const boost::json::value& item,
                           std::string* rendered_item = nullptr);

/// "response.completed" for `response`, whose "output" member only marks the
/// place: the output is written from `output_items`, the JSON texts of the
/// items as their "response.output_item.done" frames carried them, in order.
void emit_completed_with_output(FrameOut out, const boost::json::object& response,
                                const std::vector<std::string_view>& output_items);
/// "response.failed" written the same way.
void emit_failed_with_output(FrameOut out, const boost::json::object& response,
                             const std::vector<std::string_view>& output_items);

/// "response.output_item.added" with the open message item
/// {"id","type":"message","status":"in_progress","role":"assistant","content":[]}.
void open_message_item(FrameOut out, std::uint32_t output_index, std::string_view item_id);
/// "response.content_part.added" with the empty output_text part.
void emit_content_part_added(FrameOut out, std::uint32_t output_index, std::string_view item_id);
/// "response.output_text.delta".
void emit_output_text_delta(FrameOut out, std::uint32_t output_index, std::string_view item_id,
                            std::string_view delta);
/// The completed message item with one output_text part holding `text`.
boost::json::object item_object(std::string_view item_id, std::string_view text);
/// Closes a message item: "response.output_text.done", "response.content_part.done",
/// "response.output_item.done"; returns the completed item for the final output list.
boost::json::object emit_output_text_done(FrameOut out, std::uint32_t output_index, std::string_view item_id,
                                          std::string_view text, std::string* rendered_item = nullptr);
/// The same three frames without building the completed item (a long text is
/// not copied once more); the item's JSON text goes to `rendered_item`.
void close_message_item(FrameOut out, std::uint32_t output_index, std::string_view item_id,
                        std::string_view text, std::string* rendered_item);

/// "response.output_item.added" with the open reasoning item
/// {"id","type":"reasoning","status":"in_progress","summary":[]}.
void open_reasoning_item(FrameOut out, std::uint32_t output_index, std::string_view item_id);
/// "response.reasoning_summary_part.added" with the empty summary_text part.
void emit_reasoning_summary_part_added(FrameOut out, std::uint32_t output_index, std::string_view item_id);
/// "response.reasoning_summary_text.delta".
void emit_reasoning_summary_delta(FrameOut out, std::uint32_t output_index, std::string_view item_id,
                                  std::string_view delta);
/// Closes a reasoning item. With `summary_opened`: "response.reasoning_summary_text.done",
/// "response.reasoning_summary_part.done", then "response.output_item.done" with
/// `final_item`; without: only the "response.output_item.done" frame.
void emit_reasoning_summary_done(FrameOut out, std::uint32_t output_index, std::string_view item_id,
                                 std::string_view text, const boost::json::value& final_item,
                                 bool summary_opened, std::string* rendered_item = nullptr);

/// Tool-call events; argument and input texts are written as JSON strings, unparsed.
void emit_function_arguments_delta(FrameOut out, std::uint32_t output_index, std::string_view item_id,
                                   std::string_view delta);
void emit_function_arguments_done(FrameOut out, std::uint32_t output_index, std::string_view item_id,
                                  std::string_view arguments);
void emit_custom_tool_input_done(FrameOut out, std::uint32_t output_index, std::string_view item_id,
                                 std::string_view input);
/// "response.custom_tool_call_input.delta" {"type","item_id","output_index","delta"}.
void emit_custom_tool_input_delta(FrameOut out, std::uint32_t output_index, std::string_view item_id,
                                  std::string_view delta);

/// True only for the exact texts "[larkspan:tool-result-error]" and
/// "[fennick:tool-result-error]" (no trimming, no case folding).
bool is_tool_result_error_marker(std::string_view text);

}  // namespace larkspan::proxy::codex_responses_sse
