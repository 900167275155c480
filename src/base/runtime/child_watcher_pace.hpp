// How soon a child watcher that ended is replaced: at once, unless the watchers keep ending soon
// after their start; then after a pause that doubles with each such end, up to a minute. A
// watcher that keeps dying costs one process start and one log line a minute at most, and is
// never given up on. Used by the child watcher's keeper alone.
#pragma once

#include <chrono>

namespace larkspan::runtime::child_watcher {

class RestartPace {
 public:
  using Clock = std::chrono::steady_clock;

  /// A watcher that ran at least this long ended for its own reasons: the next one starts at once.
  static constexpr std::chrono::seconds kSteadyLife{60};
  static constexpr std::chrono::seconds kLongestPause{60};

  /// A watcher started at `at`.
  void started(Clock::time_point at) { started_ = at; }

  /// The watcher started last ended (or could not start) at `at`: the pause before the next one.
  std::chrono::seconds ended(Clock::time_point at);

 private:
  Clock::time_point started_{};
  int quick_ends_ = 0;  // ends in a row, each soon after its watcher's start
};

}  // namespace larkspan::runtime::child_watcher
