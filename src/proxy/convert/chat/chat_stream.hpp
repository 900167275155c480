// The Chat Completions stream converter: upstream SSE bytes in, Responses SSE
// frames out, chunk by chunk as they arrive (no rescans, no whole-stream
// buffering). `ChatStreamConverter` cuts the bytes into events; the chunk and
// finish steps turn each parsed chunk into frames through the Responses event
// writer. A plain state machine owned by one stream: no I/O, no locks.
// A completed reply closes every item it announced but the calls it drops for
// a blank name; a failed one leaves the items it did not complete open (its
// failed response lists the completed ones).
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/support/json_read.hpp"
#include "proxy/convert/codex_responses_sse.hpp"
#include "proxy/convert/surrogate_halves.hpp"
#include "proxy/convert/tool_call_items.hpp"
#include "proxy/core/sse.hpp"

namespace larkspan::proxy::chat::stream {

/// One tool call of the stream, keyed by its Chat index.
struct StreamedToolCall {
  std::string item_id;
  std::string call_id;
  std::string name;
  std::string arguments;
  /// The reasoning this call carries: each piece of reasoning goes to one call only.
  std::string reasoning;
  std::optional<std::uint32_t> output_index;
  bool opened = false;
  bool done = false;
};

/// The conversion state of one streamed reply.
struct ChatStreamState {
  enum class ThinkMode { Undecided, InsideThink, PlainText };

  std::string response_id = "resp_larkspan";
  std::string model;
  std::uint64_t created = 0;
  std::string message_id;
  std::string message_text;
  std::optional<std::uint32_t> message_index;
  bool message_opened = false;
  bool message_closed = false;
  std::string reasoning_id;
  std::string reasoning_text;
  std::optional<std::uint32_t> reasoning_index;
  bool reasoning_opened = false;
  bool reasoning_closed = false;
  /// Bytes of `reasoning_text` already given to a tool call.
  std::size_t reasoning_attached = 0;
  std::string think_buffer;
  /// Bytes of `think_buffer` already searched for the closing tag.
  std::size_t think_searched = 0;
  ThinkMode think_mode = ThinkMode::Undecided;
  /// Content received so far (text, reasoning, argument fragments), for the reply's limit.
  std::size_t content_bytes = 0;
  /// Every completed item with its output index. Tool calls are kept whole (the
  /// history stores them); a message or reasoning item keeps only its "type":
  /// its long text lives once, in `recorded_texts`.
  std::vector<std::pair<std::uint32_t, boost::json::value>> recorded_items;
  /// The JSON text of each recorded item as its "response.output_item.done"
  /// frame carried it (same order): the final response repeats these texts.
  std::vector<std::string> recorded_texts;
  const convert::ChatToolTable* tools = nullptr;
  std::optional<std::string> finish_reason;
  std::optional<boost::json::object> usage;
  std::map<std::uint64_t, StreamedToolCall> tool_calls;
  /// The Chat index of each call id seen (for fragments that carry an id but no index).
  std::unordered_map<std::string, std::uint64_t> call_index_by_id;
  std::uint64_t open_cursor = 0;
  std::uint64_t dropped_calls = 0;
  std::uint32_t next_output_index = 0;
  bool created_sent = false;
  bool finished = false;
  /// The raw upstream id last seen (skips re-normalizing a repeated id).
  std::string last_raw_id;
  /// Events written to Codex so far: the next one's "sequence_number".
  std::uint64_t events_written = 0;

  explicit ChatStreamState(const convert::ChatToolTable& table) : tools(&table) {}
  bool has_content() const;
};

/// The frames below are appended to `out`.
void ensure_created(ChatStreamState& state, codex_responses_sse::FrameOut out);
/// The response object: id, object, created_at, status, model, output, usage.
boost::json::object usage_to_responses(const ChatStreamState& state, std::string_view status,
                                       boost::json::array output);
/// The JSON texts of the recorded items ordered by output index (stable), as
/// their "response.output_item.done" frames carried them.
std::vector<std::string_view> sorted_output(const ChatStreamState& state);
/// "response.failed" carrying the error and the items completed so far; sets `finished`.
void emit_stream_error(ChatStreamState& state, std::string_view message, std::optional<std::string_view> code,
                       codex_responses_sse::FrameOut out);
/// One parsed Chat chunk.
void on_chat_chunk(ChatStreamState& state, const boost::json::value& chunk,
                   codex_responses_sse::FrameOut out);
/// Closes what is open, completes the tool calls and writes the terminal event.
void finish_stream(ChatStreamState& state, codex_responses_sse::FrameOut out);

void push_text_delta(ChatStreamState& state, std::string_view text, codex_responses_sse::FrameOut out);
void push_reasoning_delta(ChatStreamState& state, std::string_view text, codex_responses_sse::FrameOut out);
void close_reasoning(ChatStreamState& state, codex_responses_sse::FrameOut out);
void drain_think_buffer(ChatStreamState& state, codex_responses_sse::FrameOut out);
void flush_think_buffer(ChatStreamState& state, codex_responses_sse::FrameOut out);

/// The byte-level adapter: SSE framing, "[DONE]", error chunks, the limit on
/// text without a complete event, truncation. Feed it each upstream chunk.
class ChatStreamConverter {
 public:
  /// Text without a complete event beyond which the stream fails (128 MiB).
  static constexpr std::size_t kMaxPendingText = 134'217'728;

  explicit ChatStreamConverter(const convert::ChatToolTable& tools);
  ChatStreamConverter(const ChatStreamConverter&) = delete;
  ChatStreamConverter& operator=(const ChatStreamConverter&) = delete;

  /// Converts the complete events the bytes finish; frames go to `out`.
  void feed(std::string_view bytes, std::string& out);
  /// The upstream body ended (or "[DONE]" was seen): the closing frames.
  void end(std::string& out);
  /// The upstream body broke: "response.failed" with the error text.
  void fail(std::string_view error_text, std::string& out);
  /// The proxy itself failed the conversion: "response.failed" with `message`
  /// (already localized) and the code "stream_error".
  void fail_internal(std::string_view message, std::string& out);
  /// True once the terminal event was written; nothing more will come.
  bool ended() const { return ended_; }
  /// Events written so far, which numbers the next one (the reply's own last
  /// frame, written by its caller, takes its number from here too).
  std::uint64_t& events_written() { return state_.events_written; }
  const ChatStreamState& state() const { return state_; }
  /// True when the reply failed for an upstream chunk nesting past the parse's limit.
  bool too_deep() const { return too_deep_; }
  /// True when the converter ended the reply at the most content a converted reply may hold.
  bool too_large() const { return too_large_; }

 private:
  /// Handles one event block; false when reading stops ("[DONE]" or an error).
  bool handle_block(std::string_view block, std::string& out);
  void handle_payload(std::string_view event_name, std::string_view payload, std::string& out);
  codex_responses_sse::FrameOut frames(std::string& out) { return {out, state_.events_written}; }

  ChatStreamState state_;
  sse::EventCutter events_;  // the upstream's bytes cut into events
  std::string joined_data_;  // scratch for multi-line data
  // Each event is parsed into a fresh arena over this buffer, dropped after the event.
  alignas(16) unsigned char arena_buffer_[8192];
  boost::json::parser parser_{{}, json_read::options()};
  surrogate_halves::SurrogateCarry surrogate_carry_;
  bool done_seen_ = false;
  bool ended_ = false;
  bool too_deep_ = false;
  bool too_large_ = false;
};

}  // namespace larkspan::proxy::chat::stream
