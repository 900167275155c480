// RFC 3339 stamps written from the civil date agree with the C library's calendar.
#include "proxy/core/time_text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <random>
#include <string>

namespace larkspan::proxy::core {
namespace {

using namespace std::chrono;

// An independent reference built by the C library. It adds the offset by hand because gmtime_r
// works in UTC, and it has no fraction, so it can only be compared with whole seconds.
std::string c_library_stamp(std::int64_t secs) {
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm fields{};
  ::gmtime_r(&t, &fields);
  char text[64];
  // strftime returns the length without the closing NUL, which is what the string constructor
  // needs.
  const auto n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &fields);
  return std::string(text, n) + "+00:00";
}

TEST(Rfc3339, AgreesWithTheCalendarAcrossLeapDaysCenturiesAndTheEpoch) {
  // Values one second apart straddle a day boundary: 951782399 is the last second before the leap
  // day of 2000, and 4107542399 is followed directly by 1 March, as 2100 is not a leap year.
  const std::int64_t instants[] = {
      0,           -1,          86399,       86400,      951782399,  951782400,   // 2000-02-29
      951868800,   4107542399,  4107542400,  1709164800, 1709251199, 1709251200,  // 2100, 2024-02-29
      -2208988800, -5364662400, -9214646400, 9214646399,                          // 1900, 1800, 1677 and 2261
      1766102400,  1766188799};
  for (const auto secs : instants) {
    EXPECT_EQ(rfc3339_utc(system_clock::time_point(seconds(secs))), c_library_stamp(secs)) << secs;
  }
  // The fixed seed makes a failure repeat on the next run.
  std::mt19937_64 pick(57);
  // The clock counts nanoseconds: about 292 years either side of 1970.
  std::uniform_int_distribution<std::int64_t> any(-9214646400, 9214646399);
  for (int i = 0; i < 20000; ++i) {
    const auto secs = any(pick);
    // Asserted, so the loop stops at the first wrong stamp instead of reporting thousands.
    ASSERT_EQ(rfc3339_utc(system_clock::time_point(seconds(secs))), c_library_stamp(secs)) << secs;
  }
}

TEST(Rfc3339, KeepsTheFraction) {
  const auto at = system_clock::time_point(seconds(1766102400));
  // The fraction is written with 3, 6 or 9 digits, the shortest of these that loses nothing.
  EXPECT_EQ(rfc3339_utc(at + milliseconds(7)), "2025-12-19T00:00:00.007+00:00");
  EXPECT_EQ(rfc3339_utc(at + microseconds(7)), "2025-12-19T00:00:00.000007+00:00");
  EXPECT_EQ(rfc3339_utc(at + nanoseconds(7)), "2025-12-19T00:00:00.000000007+00:00");
  // Half a second before the epoch: the seconds round down to -1 and the fraction counts forward
  // from there, giving 59.500.
  EXPECT_EQ(rfc3339_utc(system_clock::time_point(seconds(-1)) + milliseconds(500)),
            "1969-12-31T23:59:59.500+00:00");
}

}  // namespace
}  // namespace larkspan::proxy::core
