/*
 * Runs the computer-history guard against a settings database and a config.toml in a temporary
 * home, and checks when it turns the chronicle switch off and when it puts it back. A test writes
 * the file, sets a quota reading and calls the guard with a time of its choosing, then looks at
 * the notice, the file text and the stored pause. The pause carries over from one guard call to
 * the next, so the steps inside a test depend on their order. The last test needs no fixture and
 * checks reading and writing the switch in plain TOML text.
 */
#include "official_quota/chronicle_guard.hpp"

#include <gtest/gtest.h>

#include "base/support/event_bus.hpp"
#include "database/dao/settings.hpp"
#include "support/temp_home.hpp"

namespace larkspan::chronicle_guard {
namespace {

using official_quota::QuotaWindowReading;

class ChronicleGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The guard's state outlives a fixture, so it is cleared before load_at_startup gives it this
    // test's database.
    reset_for_tests();
    auto opened = database::open_database_at(home.data_dir() / "lk-dev.db");
    ASSERT_TRUE(opened) << opened.error().display();
    db = *opened;
    load_at_startup(db);
    official_quota::QuotaSettings s;
    // Without hard stop the guard lets go of the switch: a later test stores default settings and
    // gets "guard turned off".
    s.hard_stop = true;
    official_quota::set_settings(s);
    subscription = EventBus::instance().subscribe([this](const Event& e) {
      if (e.name.starts_with("official-quota-computer-history")) events.push_back(e.name);
    });
  }
  void TearDown() override {
    EventBus::instance().unsubscribe(subscription);
    reset_for_tests();
  }
  std::filesystem::path config() const { return home.path() / ".codex" / "config.toml"; }
  /// A fresh reading of the 5-hour window taken at `at`.
  void quota(double used_short, std::int64_t at) {
    // The state is wiped first, so nothing of an earlier reading is merged in. The reset lies an
    // hour after `at`, beyond the latest time a test runs the guard with.
    auto state = official_quota::lock_state();
    *state = {};
    official_quota::apply_reading(*state, {.short_window = QuotaWindowReading{300, at + 3600, used_short}},
                                  at);
  }
  // enforce runs with the guard lock held by its caller. Time is an argument, so a test moves 700
  // s ahead without waiting.
  std::optional<GuardNotice> run(std::int64_t now) {
    std::lock_guard lock(guard_lock());
    return enforce(now);
  }

  official_quota::TrackerScope quota_scope;  // a fresh quota for each test
  larkspan::testing::TempHome home;
  std::shared_ptr<database::Database> db;
  EventBus::SubscriptionId subscription = 0;
  std::vector<std::string> events;
};

TEST_F(ChronicleGuardTest, PausesAtTheLineKeepingTheFormatAndRestoresAfterRecovery) {
  // The comments, the blank line and the neighbouring key show that only the value changes,
  // because both later checks compare the whole file.
  const std::string original =
      "# my settings\nmodel = \"gpt-5\"\n\n[features]\nchronicle = true # recorder\nother = 1\n";
  larkspan::testing::write_file(config(), original);
  const auto now = official_quota::now_unix_secs();
  quota(95, now);
  auto paused = run(now);
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->event, "official-quota-computer-history-paused");
  EXPECT_EQ(paused->reason, "the 5-hour window is down to 5% (stop line 10%)");
  EXPECT_EQ(larkspan::testing::read_file(config()),
            "# my settings\nmodel = \"gpt-5\"\n\n[features]\nchronicle = false # recorder\nother = 1\n");
  auto stored = database::dao::settings::get_setting(*db, kSettingKey);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored,
            R"({"pausedAt":)" + std::to_string(now) +
                R"x(,"restoreEnabled":true,"reason":"the 5-hour window is down to 5% (stop line 10%)",)x"
                R"("recorderStoppedAt":null,"lastNoticeAt":)" +
                std::to_string(now) + R"(,"lineChangedAt":null})");
  EXPECT_TRUE(hold_flag().load());

  quota(80, now + 300);  // 20 left: allowed and 10 points above the line, but not yet 600 s
  EXPECT_FALSE(run(now + 300));
  EXPECT_TRUE(load_state().paused_at);
  quota(86, now + 700);  // 14 left: less than 5 points above the line
  EXPECT_FALSE(run(now + 700));
  quota(80, now + 700);
  // 20 left is 10 points above the line and 700 s have passed since the pause, so both conditions
  // now hold.
  auto restored = run(now + 700);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->reason, "quota recovered");
  EXPECT_EQ(larkspan::testing::read_file(config()), original);
  EXPECT_FALSE(load_state().paused_at);
  EXPECT_EQ(last_recovery_restore_at().load(), now + 700);
  EXPECT_EQ(
      **database::dao::settings::get_setting(*db, kSettingKey),
      R"({"pausedAt":null,"restoreEnabled":null,"reason":null,"recorderStoppedAt":null,"lastNoticeAt":null,"lineChangedAt":null})");
}

TEST_F(ChronicleGuardTest, RepauseLetGoAndTurningTheGuardOff) {
  larkspan::testing::write_file(config(), "[features]\nchronicle = true\n");
  const auto now = official_quota::now_unix_secs();
  quota(100, now);
  ASSERT_TRUE(run(now));
  // The user turns it back on while the quota stays used up: written false again, one notice per 600 s.
  larkspan::testing::write_file(config(), "[features]\nchronicle = true\n");
  // The reading taken at `now` still counts: 100 s is within the 600 s a reading stays fresh under
  // hard stop.
  EXPECT_FALSE(run(now + 100));
  EXPECT_EQ(larkspan::testing::read_file(config()), "[features]\nchronicle = false\n");
  larkspan::testing::write_file(config(), "[features]\nchronicle = true\n");
  // The first reading would be 700 s old by now, too old under hard stop, so a new one is needed.
  quota(100, now + 700);
  EXPECT_TRUE(run(now + 700));
  // Writing false again continues the same pause, so the time of the first one is kept.
  EXPECT_EQ(load_state().paused_at, now);

  // Turned on again after the quota recovered: the guard lets go without touching the file.
  quota(0, now + 800);
  larkspan::testing::write_file(config(), "[features]\nchronicle = true\n");
  EXPECT_FALSE(run(now + 800));
  EXPECT_FALSE(load_state().paused_at);
  EXPECT_EQ(larkspan::testing::read_file(config()), "[features]\nchronicle = true\n");

  // Paused again, then the guard is turned off: restored with the reason "guard turned off".
  quota(100, now + 900);
  // The last notice is only 200 s old, yet a new one comes: letting go ended that pause, and the
  // 600 s gap does not carry over.
  ASSERT_TRUE(run(now + 900));
  official_quota::QuotaSettings off;
  official_quota::set_settings(off);
  // One second into the pause and with nothing left, the switch still comes back: turning the
  // guard off waits for neither the 600 s nor the quota.
  auto notice = run(now + 901);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->reason, "guard turned off");
  EXPECT_EQ(notice->event, "official-quota-computer-history-resumed");
  EXPECT_EQ(larkspan::testing::read_file(config()), "[features]\nchronicle = true\n");
}

TEST_F(ChronicleGuardTest, UnparsableConfigKeepsThePauseAndAMissingSwitchNeverPauses) {
  larkspan::testing::write_file(config(), "model = \"x\"\n");
  const auto now = official_quota::now_unix_secs();
  quota(100, now);
  EXPECT_FALSE(run(now));
  EXPECT_EQ(larkspan::testing::read_file(config()), "model = \"x\"\n");

  save_state({now - 1000, true, "r", std::nullopt, now - 1000, now - 10});
  larkspan::testing::write_file(config(), "[features\nchronicle = false\n");
  quota(0, now);
  EXPECT_FALSE(run(now));
  EXPECT_TRUE(load_state().paused_at);  // the restore could not judge the file
  larkspan::testing::write_file(config(), "[features]\nchronicle = false\n");
  auto lowered = run(now);
  ASSERT_TRUE(lowered);
  EXPECT_EQ(lowered->reason, "stop line lowered");
  EXPECT_TRUE(lowered->lowered_line);
  EXPECT_EQ(larkspan::testing::read_file(config()), "[features]\nchronicle = true\n");
}

TEST(ChronicleSwitch, ReadAndWrite) {
  struct Case {
    std::string text;
    std::optional<bool> enabled;
    std::string after_false;
  };
  const std::vector<Case> cases = {
      {"[features]\nchronicle = true\n", true, "[features]\nchronicle = false\n"},
      {"features = { chronicle = true }\n", true, "features = { chronicle = false }\n"},
      {"[features]\nchronicle = \"yes\"\n", std::nullopt, "[features]\nchronicle = false\n"},
      {"features = 3\n", std::nullopt, "\n[features]\nchronicle = false\n"},
      {"", std::nullopt, "[features]\nchronicle = false\n"},
  };
  // A string value, or a features key that is no table, reads as no answer rather than as false,
  // yet writing still succeeds on it. Text that is not TOML, below, gives an error instead.
  for (const auto& c : cases) {
    EXPECT_EQ(chronicle_enabled(c.text), c.enabled) << c.text;
    auto written = set_chronicle(c.text, false);
    ASSERT_TRUE(written) << c.text;
    EXPECT_EQ(chronicle_enabled(*written), false) << *written;
  }
  auto broken = set_chronicle("[x\n", false);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().display().starts_with("解析 config.toml 失败: ")) << broken.error().display();
}

}  // namespace
}  // namespace larkspan::chronicle_guard
