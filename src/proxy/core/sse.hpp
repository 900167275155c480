// Server-sent event text helpers: every reader of an event stream on the proxy
// path cuts its text into events with these. Plain functions over text: no I/O,
// no locks. An event ends at "\n\n" or "\r\n\r\n"; the separator is not part of it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkspan::proxy::sse {

/// The incremental text buffer of one stream. Events are taken by moving an
/// offset forward; the taken text is dropped once per chunk, so a chunk of many
/// events is scanned once.
struct SseBuffer {
  /// Decoded text (valid UTF-8); the part from `start` on is not yet taken as events.
  std::string text;
  /// Where the first event not yet taken begins.
  std::size_t start = 0;
  /// Where the search for the next separator resumes (no separator ends before it).
  std::size_t scanned = 0;
  /// The start of a UTF-8 sequence cut off by the end of the last chunk (at most 3 bytes).
  std::string pending;
};

/// Appends a received chunk: decodes it once, keeping a cut-off character for
/// the next chunk and replacing invalid bytes by U+FFFD. Views returned by
/// `take_event` end here.
void push_chunk(SseBuffer& buffer, std::string_view bytes);

/// Takes the next complete event (without its separator): a view into the
/// buffer, valid until the next `push_chunk` or `clear`.
std::optional<std::string_view> take_event(SseBuffer& buffer);

/// The text not yet taken as events.
std::string_view unread(const SseBuffer& buffer);

/// Forgets everything buffered.
void clear(SseBuffer& buffer);

/// Cuts a stream's bytes into events where they lie: the events a chunk completes are handed
/// on as views into the chunk, and only an event still open at the chunk's end is kept (copied)
/// until a later chunk ends it. The bytes are not decoded: separators are ASCII, so cutting
/// first and decoding an event later (`decode_utf8`) gives the events of `push_chunk`.
class EventCutter {
 public:
  using Sink = void (*)(void* context, std::string_view event);

  /// Calls `sink` with every event that `chunk` completes, in order; each view is valid
  /// during its call only.
  void feed(std::string_view chunk, Sink sink, void* context);
  template <typename OnEvent>
  void feed(std::string_view chunk, OnEvent& on_event) {
    feed(
        chunk, [](void* c, std::string_view event) { (*static_cast<OnEvent*>(c))(event); }, &on_event);
  }

  /// The bytes of the event not yet ended.
  std::string_view open_event() const { return open_; }
  void clear();

 private:
  /// Never holds a whole separator: every event it ended was handed on.
  std::string open_;
};

/// True when `bytes` is valid UTF-8.
bool valid_utf8(std::string_view bytes);
/// `bytes` with every invalid or cut-off sequence replaced by U+FFFD (as `push_chunk` decodes).
std::string decode_utf8(std::string_view bytes);

/// The end of the first event in `text`: its position and the separator length.
std::optional<std::pair<std::size_t, std::size_t>> find_event_end(std::string_view text);

/// Cuts a complete body into events (slices of `text`) and the remainder.
std::pair<std::vector<std::string_view>, std::string_view> split_events(std::string_view text);

/// "name: rest" or "name:rest" gives rest; anything else none. Nothing else is trimmed.
std::optional<std::string_view> strip_field_prefix(std::string_view line, std::string_view name);

/// One parsed event block.
struct SseEvent {
  std::optional<std::string> event;
  std::string data;
};

/// The event name (last "event" line, trimmed) and the "data" lines joined by
/// "\n"; none when the block has no data line.
std::optional<SseEvent> parse_sse_block(std::string_view block);

/// An error's display text followed by each cause's text not already in it,
/// separated by ": ". `chain` holds the display text first, then the causes.
std::string error_chain_text(std::span<const std::string> chain);

}  // namespace larkspan::proxy::sse
