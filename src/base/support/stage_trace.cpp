/*
 * Renders the marked stages of a trace as one line and decides, once per process, whether traces
 * are created at all.
 */
#include "base/support/stage_trace.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <string_view>

namespace larkspan::stage_trace {

namespace {
// Indexed by the Stage value, so the order must follow that enum.
constexpr std::array<std::string_view, kStages> kNames = {
    "head_read",           "body_read",   "upstream_start",     "upstream_sent",
    "upstream_first_byte", "reply_ready", "first_byte_written", "reply_written"};
}

std::string Trace::summary() const {
  Clock::time_point origin{};
  for (const auto& at : at_) {
    // A default time point means unmarked. The origin is the earliest mark, whatever its stage, so
    // no offset is negative.
    if (at != Clock::time_point{} && (origin == Clock::time_point{} || at < origin)) origin = at;
  }
  std::string out;
  for (std::size_t i = 0; i < kStages; ++i) {
    if (at_[i] == Clock::time_point{}) continue;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(at_[i] - origin).count();
    if (!out.empty()) out.push_back(' ');
    out += fmt::format("{}={}", kNames[i], us);
  }
  return out;
}

bool enabled() {
  static const bool on = std::getenv("LARKSPAN_STAGE_TRACE") != nullptr;
  return on;
}

std::shared_ptr<Trace> start() { return enabled() ? std::make_shared<Trace>() : nullptr; }

}  // namespace larkspan::stage_trace
