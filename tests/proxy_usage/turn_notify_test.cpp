/*
 * Checks the notice shown when a turn ends: how its title and body are built, which turns count as
 * the user's own, and when turn_cost_step announces one. The step tests run against a database in
 * a temporary home, because the step sums the thread's usage from stored rows. EventRecorder then
 * shows which of the two events went out, "turn-cost" or "desktop-notification".
 */
#include "proxy/usage/turn_notify/turn_notify.hpp"

#include <gtest/gtest.h>

#include "base/support/event_bus.hpp"
#include "database/dao/settings.hpp"
#include "platform/notifications.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

using namespace larkspan;
using namespace larkspan::proxy::usage;
using namespace larkspan::proxy::usage::turn_notify;

TEST(TurnNotify, ToastTexts) {
  TurnCostEvent e;
  e.thread_id = "t";
  e.turn_cost_usd = "0.0123";
  e.turn_requests = 1;
  e.session_cost_usd = "1.25";
  e.session_requests = 3;
  e.session_cache_hit_pct = 42;
  e.official = true;
  auto [title, body] = toast_texts(e, "en");
  EXPECT_EQ(title, "Codex");
  EXPECT_EQ(body,
            "This turn $0.0123 · Cache hit 42.0% · Session $1.25 · Official account, list-price estimate");
  // Thirty characters are cut to 23 plus an ellipsis. With one session request, no cache figure
  // and an unofficial account, only the turn's cost remains in the body.
  e.thread_name = std::string(30, 'n');
  e.project_dir = "C:\\work\\app";
  e.session_requests = 1;
  e.session_cache_hit_pct.reset();
  e.official = false;
  auto [title2, body2] = toast_texts(e, "zh");
  EXPECT_EQ(title2, std::string(23, 'n').append("… · app"));
  EXPECT_EQ(body2, "本轮 $0.0123");
  // A trailing backslash leaves no last folder name, so the title drops the " · app" part.
  e.project_dir = "C:\\work\\app\\";
  EXPECT_EQ(toast_texts(e, "ja").first, std::string(23, 'n').append("…"));
}

TEST(TurnNotify, UserTurns) {
  logger::TurnMetadata t;
  EXPECT_TRUE(is_user_turn(t));
  t.agent_name = "/root/worker";
  EXPECT_FALSE(is_user_turn(t));
  t.agent_name = "/root";
  // "/root" by itself does not disqualify a turn, so the thread source alone causes this refusal.
  t.thread_source = "thread_title";
  EXPECT_FALSE(is_user_turn(t));
  t.thread_source.reset();
  t.request_kind = "turn";
  EXPECT_TRUE(is_user_turn(t));
}

namespace {
class TurnStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = database::open_database_at(home.data_dir() / "lk-dev.db");
    ASSERT_TRUE(opened);
    db = *opened;
    // The focus flag lives outside the fixture, so it is set before each test.
    platform::set_main_window_focused(false);
  }
  // Stores the row as well as returning it, since the thread totals are read from the table. The
  // id is fixed, so a second call in one test inserts "r1" again.
  logger::UsageLogRow row(const char* total) {
    logger::UsageLogRow r;
    r.request_id = "r1";
    r.provider_id = "codex-official";
    r.app_type = "codex";
    r.model = "m";
    r.turn.thread_id = "0190a5c3-1111-4222-8333-444455556666";
    r.usage.input_tokens = 10;
    UsageCosts c;
    c.total = Decimal::parse(total).value();
    r.costs = c;
    EXPECT_TRUE(logger::insert_usage_row(*db, r));
    return r;
  }
  larkspan::testing::TempHome home;
  std::shared_ptr<database::Database> db;
  const LanguageReader english = [] { return std::string("en"); };
};
}  // namespace

TEST_F(TurnStepTest, AnnouncesFinishedTurnsAboveTheFloor) {
  EventRecorder events;
  // 0.005 is announced and 0.004 in the gating test is not, so the floor lies between them, with
  // 0.005 passing.
  turn_cost_step(*db, row("0.005"), TurnEnd::Yes, {}, english);
  auto turn = events.named("turn-cost");
  ASSERT_EQ(turn.size(), 1u);
  EXPECT_EQ(turn[0].payload.at("turnRequests").to_number<std::int64_t>(), 1);
  EXPECT_TRUE(turn[0].payload.at("official").as_bool());
  EXPECT_EQ(events.named("desktop-notification").size(), 1u);
}

TEST_F(TurnStepTest, ThreadTotalsThatFailAreReportedBeforeTheFloorIsLookedAt) {
  EventRecorder events;
  larkspan::testing::LogCapture log;
  // The row has to be written before its table is dropped. Its cost is under the floor, so the
  // logged failure proves that the totals are read first.
  const auto small = row("0.001");
  {
    auto lock = db->lock("test");
    ASSERT_TRUE(lock.conn().exec("DROP TABLE proxy_request_logs"));
  }
  turn_cost_step(*db, small, TurnEnd::Yes, {}, english);
  EXPECT_TRUE(log.contains("[TurnCost] 汇总线程用量失败: ")) << log.text();
  EXPECT_TRUE(events.named("turn-cost").empty());
}

TEST_F(TurnStepTest, GatesOnTurnEndFloorSettingAndFocus) {
  EventRecorder events;
  turn_cost_step(*db, row("0.004"), TurnEnd::Yes, {}, english);
  EXPECT_TRUE(events.named("turn-cost").empty());
  // 0.5 is well above the floor, which leaves the turn end, the setting and the focus as the only
  // reasons for silence below.
  auto r = row("0.5");
  turn_cost_step(*db, r, TurnEnd::No, {}, english);
  EXPECT_TRUE(events.named("turn-cost").empty());
  // The spaces around the zero do not stop it from switching the notice off.
  ASSERT_TRUE(database::dao::settings::set_setting(*db, "turn_cost_notify", " 0 "));
  turn_cost_step(*db, r, TurnEnd::Yes, {}, english);
  EXPECT_TRUE(events.named("turn-cost").empty());
  ASSERT_TRUE(database::dao::settings::set_setting(*db, "turn_cost_notify", "yes"));
  platform::set_main_window_focused(true);
  turn_cost_step(*db, r, TurnEnd::Yes, {}, english);
  // The recorder keeps everything since the test began, so a count of one also shows that the
  // earlier calls sent nothing. Focus holds back only the desktop notification.
  EXPECT_EQ(events.named("turn-cost").size(), 1u);
  EXPECT_TRUE(events.named("desktop-notification").empty());
  platform::set_main_window_focused(false);
}
