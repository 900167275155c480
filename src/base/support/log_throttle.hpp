// Rate limit for a log line that a fault can repeat thousands of times a second (a failing
// accept, for example): one line per interval, with the count of the ones held back. Used by
// the accept loops; thread-safe. It never drops the first occurrence.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace larkspan {

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogThrottle(Clock::duration interval = std::chrono::seconds(10)) : interval_(interval) {}

  /// Nothing when this occurrence stays silent; otherwise the number of occurrences held back
  /// since the last line that was let through.
  std::optional<std::uint64_t> admit(Clock::time_point now = Clock::now());

  /// " (N similar lines held back)" for a count above zero, else "".
  static std::string held_back_note(std::uint64_t count);

 private:
  std::mutex mutex_;
  Clock::duration interval_;
  std::optional<Clock::time_point> last_;
  std::uint64_t held_back_ = 0;
};

}  // namespace larkspan
