// Server-sent event text helpers: every reader of an event stream on the proxy path cuts its
// bytes into events and their lines with these. No I/O, no locks. A line ends at "\r\n", "\n"
// or a bare "\r"; a blank line ends an event.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkspan::proxy::sse {

/// Where the events of a stream end, read as its chunks come: "\r\n", "\n" and a bare "\r"
/// each end a line (a "\r\n" that two chunks split is one line end), and a blank line ends the
/// event whose lines came before it; blank lines with no event open end nothing. The bytes are
/// only read, never kept: the reader knows no more than where the last chunk left off. Every
/// reader of an event stream on the proxy path finds its events with this.
class EventEnds {
 public:
  /// One event that a chunk ends. Its bytes are the chunk's [begin, end), after those of the
  /// chunks before when `began_before` (then `begin` is 0); they end with its last line's line
  /// end. `end` is where the blank line that ends it starts, `next` where the bytes after that
  /// blank line start.
  struct End {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t next = 0;
    bool began_before = false;
    bool has_field = false;  // a line of it is no comment
  };
  using Sink = void (*)(void* context, const End& end);

  /// Reads `chunk`, calling `sink` with every event it ends, in order. Returns where the event
  /// still open at the chunk's end starts in it (0 also when it started before), npos when none
  /// is open.
  std::size_t read(std::string_view chunk, Sink sink, void* context);
  template <typename OnEnd>
  std::size_t read(std::string_view chunk, OnEnd& on_end) {
    return read(
        chunk, [](void* c, const End& end) { (*static_cast<OnEnd*>(c))(end); }, &on_end);
  }

  /// True while an event has bytes and no blank line yet.
  bool open() const { return line_open_ || event_open_; }

 private:
  bool line_open_ = false;        // the last line has bytes and no line end yet
  bool event_open_ = false;       // an event has lines and no blank line yet
  bool event_has_field_ = false;  // the open event has a line that is no comment
  bool after_cr_ = false;         // the last byte was a "\r" ending a line: a "\n" next is its end too
};

/// `event` without the line end of its last line (the bytes of an `EventEnds::End`).
std::string_view without_line_end(std::string_view event);

/// The lines of one event's text, in order: "\r\n", "\n" and a bare "\r" each end a line; a
/// last line without a line end is a line too. Each byte is looked at once.
class Lines {
 public:
  explicit Lines(std::string_view text)
      : text_(text), next_lf_(text.find('\n')), next_cr_(text.find('\r')), done_(text.empty()) {}
  /// The next line (without its line end); false once the text is read.
  bool next(std::string_view& line);

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t next_lf_;
  std::size_t next_cr_;
  bool done_;
};

/// Cuts a stream's bytes into events where they lie: the events a chunk completes are handed
/// on as views into the chunk, and only an event still open at the chunk's end is kept (copied)
/// until a later chunk ends it. An event is handed on without the line end of its last line and
/// the blank line after it. The bytes are not decoded: line ends are ASCII, so an event is cut
/// first and decoded after (`decode_utf8`).
class EventCutter {
 public:
  using Sink = void (*)(void* context, std::string_view event);

  /// Keeps at most `hold_limit` bytes of an open event: an event that grows past it is handed
  /// on with its first `hold_limit` bytes (the others are counted in `dropped`).
  explicit EventCutter(std::size_t hold_limit = std::string::npos) : hold_limit_(hold_limit) {}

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
  /// The bytes past the hold limit left out so far.
  std::uint64_t dropped() const { return dropped_; }
  void clear();

 private:
  void keep(std::string_view bytes);

  EventEnds ends_;
  std::size_t hold_limit_;
  std::uint64_t dropped_ = 0;
  /// The bytes of the open event that earlier chunks brought.
  std::string open_;
};

/// True when `bytes` is valid UTF-8.
bool valid_utf8(std::string_view bytes);
/// `bytes` with every invalid or cut-off sequence replaced by U+FFFD.
std::string decode_utf8(std::string_view bytes);

/// Cuts a complete body into events (slices of `text`, as `EventCutter` gives them) and the
/// remainder: the event left open at its end (empty when none is).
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
