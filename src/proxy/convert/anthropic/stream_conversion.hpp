// Anthropic Messages event streams to Responses event streams, event by event
// as upstream bytes arrive: text, reasoning with its signed thinking carried in
// the item, tool calls (with the arguments envelope taken out), and exactly one
// terminal event. The Anthropic reply handling drives one converter per reply;
// the whole-message entry feeds one Messages object through the same machine.
// Never returns an error: every failure becomes response.failed, which leaves
// the items not yet finished open and lists the finished ones. A completed
// reply closes what it announced, except a thinking block without signature
// (no item at all) and a block whose index came again (replaced). Owns its
// state; shares nothing.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/support/json_read.hpp"
#include "proxy/convert/codex_responses_sse.hpp"
#include "proxy/convert/surrogate_halves.hpp"
#include "proxy/convert/tool_call_items.hpp"
#include "proxy/core/sse.hpp"

namespace larkspan::proxy::anthropic::stream {

using convert::ChatToolTable;

/// One Anthropic content block being converted.
struct AnthropicBlockState {
  enum class Kind { Text, ToolCall, Reasoning };
  Kind kind = Kind::Text;
  std::uint32_t output_index = 0;
  std::string item_id;
  std::string call_id;
  std::string name;
  std::string buffer;
  std::string initial_input;
  boost::json::value block;
  /// Bytes of `buffer` up to the last thinking delta: the block's "thinking"
  /// member takes them when the block closes (not a copy per delta).
  std::optional<std::size_t> thinking_bytes;
  bool has_summary = false;
  bool closed = false;
};

/// The parser of a stream's events: each event is parsed into a fresh arena
/// over `buffer`, and nothing of it outlives the event (what the state keeps is
/// copied out).
struct AnthropicEventParser {
  alignas(16) unsigned char buffer[8192];
  boost::json::parser parser{{}, json_read::options()};
  std::string joined_data;  // scratch for events with several data lines
  surrogate_halves::SurrogateCarry surrogate_carry;
};

/// The conversion state of one reply.
struct AnthropicStreamState {
  std::string response_id = "resp_larkspan";
  std::string model;
  std::vector<std::pair<std::uint32_t, boost::json::object>> outputs;
  boost::json::object usage;
  std::shared_ptr<const ChatToolTable> tools;
  std::optional<std::string> stop_reason;
  std::map<std::uint64_t, AnthropicBlockState> blocks;
  std::uint32_t next_output_index = 0;
  bool started = false;
  bool terminal = false;
  bool done = false;
  bool truncated = false;
  /// The reply failed for an upstream event nesting past the parse's limit.
  bool too_deep = false;
  /// The converter ended the reply at the most content a converted reply may hold.
  bool too_large = false;
  /// Content received so far (text, thinking, argument pieces), for the reply's limit.
  std::size_t content_bytes = 0;
  /// Events written to Codex so far: the next one's "sequence_number".
  std::uint64_t events_written = 0;
  std::unique_ptr<AnthropicEventParser> parser;  // made at the first event
};

/// Converts one upstream SSE event (the text between two blank lines); appends
/// the Responses frames to `out`. Returns true when reading should stop.
bool on_anthropic_event(AnthropicStreamState& state, std::string_view event_text, std::string& out);

/// All frames of one whole Anthropic message.
std::string anthropic_stream_to_responses(const boost::json::value& message,
                                          std::shared_ptr<const ChatToolTable> tools);

/// The byte-level driver: feed upstream chunks, an upstream error or the end.
class AnthropicSseConverter {
 public:
  explicit AnthropicSseConverter(std::shared_ptr<const ChatToolTable> tools);

  /// Appends the frames of every complete event in the chunk. Returns true
  /// when the stream is over (no further input is read).
  bool push(std::string_view bytes, std::string& out);
  /// The upstream failed with `error_text`.
  void fail_upstream(std::string_view error_text, std::string& out);
  /// The upstream ended.
  void finish(std::string& out);
  /// The proxy itself failed the conversion: "response.failed" with `message`
  /// (already localized) and the code "stream_error".
  void fail_internal(std::string_view message, std::string& out);

  /// True once no further frame will come.
  bool over() const { return stopped_; }
  /// Events written so far, which numbers the next one (the reply's own last
  /// frame, written by its caller, takes its number from here too).
  std::uint64_t& events_written() { return state_.events_written; }
  const AnthropicStreamState& state() const { return state_; }

 private:
  codex_responses_sse::FrameOut frames(std::string& out) { return {out, state_.events_written}; }

  /// Fails the reply when the bytes held without an event end pass the limit.
  bool check_pending(std::string& out);

  /// What the upstream's body turned out to be, once a byte past white space came.
  enum class Body { Unknown, Events, Json };

  AnthropicStreamState state_;
  Body body_ = Body::Unknown;
  /// The body's bytes while it is not known to be events, and all of a JSON body.
  std::string leading_;
  /// Bytes at the start of `leading_` known to be white space.
  std::size_t blank_prefix_ = 0;
  sse::EventCutter events_;
  bool stopped_ = false;
};

}  // namespace larkspan::proxy::anthropic::stream
