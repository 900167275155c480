// The log throttle: the first line goes through, repeats within the interval are counted,
// and the next line let through carries their number.
#include "base/support/log_throttle.hpp"

#include <gtest/gtest.h>

namespace larkspan {
namespace {

TEST(LogThrottle, OneLinePerIntervalWithTheCountHeldBack) {
  using namespace std::chrono_literals;
  LogThrottle throttle(10s);
  const auto t0 = LogThrottle::Clock::time_point{} + 1h;
  const struct {
    LogThrottle::Clock::duration at;
    std::optional<std::uint64_t> admitted;
  } steps[] = {
      {0s, 0},  {1ms, std::nullopt}, {5s, std::nullopt}, {9999ms, std::nullopt},
      {10s, 3}, {11s, std::nullopt}, {25s, 1},           {60s, 0},
  };
  for (const auto& s : steps) EXPECT_EQ(throttle.admit(t0 + s.at), s.admitted) << s.at.count();
  EXPECT_EQ(LogThrottle::held_back_note(0), "");
  EXPECT_EQ(LogThrottle::held_back_note(3), " (3 similar lines held back)");
}

}  // namespace
}  // namespace larkspan
