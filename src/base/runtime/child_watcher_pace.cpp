#include "base/runtime/child_watcher_pace.hpp"

#include <algorithm>

namespace larkspan::runtime::child_watcher {

std::chrono::seconds RestartPace::ended(Clock::time_point at) {
  if (at - started_ >= kSteadyLife) quick_ends_ = 0;
  ++quick_ends_;
  // The first end is answered at once; from the second in a row: 1 s, 2 s, 4 s, ... a minute.
  if (quick_ends_ <= 1) return std::chrono::seconds(0);
  const int doublings = std::min(quick_ends_ - 2, 6);
  return std::min(std::chrono::seconds(1LL << doublings), kLongestPause);
}

}  // namespace larkspan::runtime::child_watcher
