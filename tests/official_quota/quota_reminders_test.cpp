// The quota task's two notices: the weekly reminder (once per reset time) and the 5-hour
// recovery notice (a low window followed by a fresh one seen soon after it began).
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/support/event_bus.hpp"
#include "official_quota/official_quota.hpp"
#include "official_quota/refresh.hpp"

namespace larkspan::official_quota {
namespace {

constexpr std::int64_t kQuotaNoticeNow = 2'000'000'000;

class QuotaNotices : public ::testing::Test {
 protected:
  TrackerScope fresh_;

  static void put_window(std::size_t slot, QuotaWindowReading window, std::int64_t at) {
    auto state = lock_state();
    if (!state->windows) state->windows.emplace();
    (*state->windows)[slot] = Slot{window, SlotObservation{at, QuotaSource::AppServer}};
    state->account_id = "acct-1";
  }
  static QuotaSettings with(bool reminder, bool recovery, bool official_first = false) {
    QuotaSettings s;
    s.reminder = reminder;
    s.recovery_notice = recovery;
    s.official_first = official_first;
    s.stop_line = StopLine::Balanced;
    return s;
  }
};

TEST_F(QuotaNotices, WeeklyReminderOncePerResetTime) {
  set_settings(with(true, false));
  const std::int64_t reset = kQuotaNoticeNow + 30 * 3600;
  // 35 % left with 30 h to go of a week: projected about 21 % unused at the reset.
  put_window(1, QuotaWindowReading{10080, reset, 65.0}, kQuotaNoticeNow);
  EventRecorder events;
  EXPECT_TRUE(weekly_reminder_check(kQuotaNoticeNow, nullptr));
  EXPECT_FALSE(weekly_reminder_check(kQuotaNoticeNow + 60, nullptr)) << "the same reset time";
  put_window(1, QuotaWindowReading{10080, reset + 1800, 65.0}, kQuotaNoticeNow + 60);
  EXPECT_FALSE(weekly_reminder_check(kQuotaNoticeNow + 60, nullptr))
      << "within an hour of the reminded reset";
  const auto sent = events.named("official-quota-reminder");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload.at("weeklyRemaining").to_number<double>(), 35.0);
  EXPECT_EQ(sent[0].payload.at("resetsAt").to_number<std::int64_t>(), reset);

  // A later week with too little left, a pace that uses it up, or Official first on: none.
  const std::int64_t next = reset + 7 * 86400;
  const struct {
    double used;
    bool official_first;
  } quiet[] = {{70.1, false}, {78.0, false}, {65.0, true}};
  for (const auto& q : quiet) {
    set_settings(with(true, false, q.official_first));
    put_window(1, QuotaWindowReading{10080, next, q.used}, next - 30 * 3600);
    EXPECT_FALSE(weekly_reminder_check(next - 30 * 3600, nullptr)) << q.used << " " << q.official_first;
  }
  EXPECT_EQ(events.named("official-quota-reminder").size(), 1u);
}

TEST_F(QuotaNotices, ShortWindowRecoveryIsToldOncePerWindow) {
  set_settings(with(false, true));
  TaskMemory memory;
  // 8 % left (below the balanced line of 10), ten minutes before the window resets.
  const std::int64_t first_reset = kQuotaNoticeNow + 600;
  put_window(0, QuotaWindowReading{300, first_reset, 92.0}, kQuotaNoticeNow);
  EventRecorder events;
  EXPECT_FALSE(short_recovery_check(memory, kQuotaNoticeNow)) << "the first observation is only remembered";
  // The new window, 95 % left, seen 20 minutes after it began.
  const std::int64_t new_reset = first_reset + 18'000;
  const std::int64_t seen = first_reset + 1200;
  put_window(0, QuotaWindowReading{300, new_reset, 5.0}, seen);
  EXPECT_TRUE(short_recovery_check(memory, seen));
  EXPECT_FALSE(short_recovery_check(memory, seen + 60)) << "the same window";
  const auto told = events.named("official-quota-short-recovered");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].payload.at("remaining").to_number<double>(), 95.0);
}

TEST_F(QuotaNotices, ARecoverySeenMoreThanAnHourLateIsNotTold) {
  set_settings(with(false, true));
  TaskMemory memory;
  const std::int64_t first_reset = kQuotaNoticeNow + 600;
  put_window(0, QuotaWindowReading{300, first_reset, 92.0}, kQuotaNoticeNow);
  EventRecorder events;
  EXPECT_FALSE(short_recovery_check(memory, kQuotaNoticeNow));
  const std::int64_t seen = first_reset + 3601;
  put_window(0, QuotaWindowReading{300, first_reset + 18'000, 5.0}, seen);
  EXPECT_FALSE(short_recovery_check(memory, seen));
  EXPECT_TRUE(events.named("official-quota-short-recovered").empty());
}

}  // namespace
}  // namespace larkspan::official_quota
