/*
 * Admits one occurrence per interval and hands the next admitted caller the count suppressed in
 * between.
 */
#include "base/support/log_throttle.hpp"

#include <fmt/format.h>

namespace larkspan {

std::optional<std::uint64_t> LogThrottle::admit(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Suppressed calls leave last_ unchanged, so a steady stream still gets through once per
  // interval.
  if (last_ && now - *last_ < interval_) {
    ++held_back_;
    return std::nullopt;
  }
  last_ = now;
  const std::uint64_t held = held_back_;
  held_back_ = 0;
  return held;
}

std::string LogThrottle::held_back_note(std::uint64_t count) {
  return count == 0 ? std::string() : fmt::format(" ({} similar lines held back)", count);
}

}  // namespace larkspan
