// Stage timestamps of one proxied request, for finding where its time goes: the
// head and body read, the upstream transfer's start, send and first byte, and the
// first byte written back. Off unless LARKSPAN_STAGE_TRACE is set in the
// environment at start-up; when off, nothing is allocated and no clock is read.
// A finished trace is one log line of offsets in microseconds.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace larkspan::stage_trace {

using Clock = std::chrono::steady_clock;

enum class Stage : std::uint8_t {
  HeadRead,           // the request head is parsed
  BodyRead,           // the whole request body is read
  UpstreamStart,      // the upstream transfer is handed to curl
  UpstreamSent,       // curl starts sending the request (connection ready)
  UpstreamFirstByte,  // the first byte of the upstream reply arrived
  ReplyReady,         // the handler returned the reply (head and, when whole, body)
  FirstByteWritten,   // the first bytes of the reply's body are written to the client
  ReplyWritten,       // the whole reply is written
};
inline constexpr std::size_t kStages = 8;

class Trace {
 public:
  void mark(Stage stage, Clock::time_point at = Clock::now()) {
    auto& slot = at_[static_cast<std::size_t>(stage)];
    if (slot == Clock::time_point{}) slot = at;
  }
  /// "head_read=0 body_read=12 ..." in microseconds from the first stage marked; unmarked
  /// stages are left out.
  std::string summary() const;

 private:
  std::array<Clock::time_point, kStages> at_{};
};

/// LARKSPAN_STAGE_TRACE is set (read once).
bool enabled();

/// A new trace when tracing is on, else none.
std::shared_ptr<Trace> start();

}  // namespace larkspan::stage_trace
