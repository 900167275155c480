// Time stamps in UTC and in local time, written the same whatever zone the process runs in.
#include "base/support/clock_text.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace larkspan::clock_text {
namespace {

using namespace std::chrono;

TEST(ClockText, UtcStampsIgnoreTheLocalZone) {
  // 2025-03-09T20:30:05.750Z: already the next day in Tokyo, ten hours earlier in Honolulu.
  const system_clock::time_point at = sys_days{2025y / March / 9} + 20h + 30min + 5s + 750ms;
  struct Case {
    const char* zone;
    const char* local;
  };
  const Case cases[] = {
      {"UTC", "2025-03-09 20:30:05"},
      {"Asia/Tokyo", "2025-03-10 05:30:05"},
      {"Pacific/Honolulu", "2025-03-09 10:30:05"},
  };
  for (const auto& c : cases) {
    larkspan::testing::ScopedTimeZone zone(c.zone);
    EXPECT_EQ(utc_seconds_z(at), "2025-03-09T20:30:05Z") << c.zone;
    EXPECT_EQ(format_utc(at, "%Y/%m/%d"), "2025/03/09") << c.zone;
    EXPECT_EQ(format_local(at, "%Y-%m-%d %H:%M:%S"), c.local) << c.zone;
  }
  // Reading back takes only the exact form, in any zone.
  {
    larkspan::testing::ScopedTimeZone zone("Asia/Tokyo");
    EXPECT_EQ(parse_utc_seconds_z("2025-03-09T20:30:05Z"), floor<seconds>(at));
  }
  for (std::string_view bad : {"2025-02-30T00:00:00Z", "2025-03-09T20:30:05.5Z", "2025-03-09T20:30:05",
                               "2025-03-09 20:30:05Z", "2025-03-09T20:30:05Zx", ""})
    EXPECT_FALSE(parse_utc_seconds_z(bad)) << bad;
  // Before the epoch the second is floored, not rounded toward zero.
  EXPECT_EQ(utc_seconds_z(system_clock::time_point{} - 500ms), "1969-12-31T23:59:59Z");
}

}  // namespace
}  // namespace larkspan::clock_text
