// Hands the bytes of a relayed event stream on in whole events: the bytes after the last event
// end seen so far wait until their event ends, so that a stream the proxy cuts short has never
// handed its client half an event (a failure event written after it would close that half and
// make the client read it). Events end where the proxy's one event-stream reader ends them
// (`sse::EventEnds`: "\r\n", "\n" and a bare "\r" each end a line). Bytes go on unchanged and in
// order; a chunk that ends between events goes on as it is, without a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "proxy/core/sse.hpp"

namespace larkspan::proxy::relay {

/// The bytes of one open event the relay holds at most: an event that grows past it goes on as
/// it comes (its end is then no longer the relay's to choose).
inline constexpr std::size_t kMaxHeldEventBytes = 16 * 1024 * 1024;

class WholeEvents {
 public:
  explicit WholeEvents(std::size_t hold_limit = kMaxHeldEventBytes) : hold_limit_(hold_limit) {}

  /// The bytes of `chunk` and of the events it ends that may go on now: everything up to the
  /// last event end, or up to the start of an event still open. The rest is held.
  std::string pass(std::string chunk);
  /// The held bytes, given up (the stream ended: they go on as they are).
  std::string release();

  /// The events handed on whole so far: blocks with a field line (comments and keep-alives
  /// alone are no event).
  std::uint64_t events() const { return events_; }
  /// True while bytes of an event not yet ended have gone on (it grew past the hold limit).
  bool open_event_passed() const { return passing_; }
  std::size_t held() const { return held_.size(); }

 private:
  /// Reads the bytes once: counts the blocks and events they end, and gives where the block
  /// still open at their end begins (0: before them; npos: none is open).
  std::size_t scan(std::string_view bytes);

  std::size_t hold_limit_;
  std::string held_;
  std::uint64_t blocks_ = 0;  // blank-line ends of blocks of lines, comments' too
  std::uint64_t events_ = 0;
  sse::EventEnds ends_;
  bool passing_ = false;  // the open block outgrew the limit and goes on as it comes
};

}  // namespace larkspan::proxy::relay
