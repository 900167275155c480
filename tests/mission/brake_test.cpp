// The brake's notifications: objective shortening, token figures per language, the
// title and body of each alert kind, and a pass that shows every new alert once.
#include "mission/brake.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "database/sqlite.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::mission::brake {
namespace {

// Checks the wording of goal alerts and then the pass that finds and delivers them. The two
// builders fill in just an objective and a kind, which goal_alert_notification turns into a title
// and a body. The last test goes the whole way instead: rows in a goals database become alerts,
// the notifier receives them, and the state remembers them so that a later pass stays silent.
GoalAlert unbounded(std::string objective, double hours, std::int64_t tokens) {
  GoalAlert a;
  a.goal.goal.objective = std::move(objective);
  a.kind = Unbounded{hours, tokens};
  return a;
}

GoalAlert stopped(std::string objective, std::string status) {
  GoalAlert a;
  a.goal.goal.objective = std::move(objective);
  a.kind = Stopped{std::move(status)};
  return a;
}

TEST(MissionBrake, TokenFiguresAndObjectives) {
  struct Case {
    std::string language;
    std::int64_t tokens;
    std::string figure;
  };
  // The unit is chosen before rounding: 999'999 is still below a million, so it shows as 1000K,
  // not 1.0M. In zh, 12'345 is 1.2 units of 万 and shows as 1; in zh-TW, 9'999 is below one such
  // unit and rounds to 10K.
  const Case cases[] = {{"en", 2'500'000, "2.5M"}, {"en", 999'999, "1000K"},  {"zh", 12'345, "1 万"},
                        {"zh-TW", 9'999, "10K"},   {"ja", 1'234'567, "1.2M"}, {"fr", 2'500'000, "2.5M"}};
  for (const auto& c : cases) {
    const auto [title, body] = goal_alert_notification(c.language, unbounded("Goal", 9.04, c.tokens));
    EXPECT_NE(body.find(c.figure), std::string::npos) << c.language << " " << body;
  }
  // The objective ends at its first line break, and 9.04 hours round to 9.0.
  const auto [title, body] =
      goal_alert_notification("en", unbounded("Ship it\r\nsecond line", 9.04, 3'000'000));
  EXPECT_EQ(title, "A Codex goal has no budget");
  EXPECT_EQ(body, "“Ship it” has run for 9.0 h and used 3.0M tokens without a token budget.");
  // A language without texts of its own gets the zh ones.
  EXPECT_EQ(goal_alert_notification("fr", unbounded("x", 1, 1)).first, "Codex 目标没有预算");

  const std::string sixty(60, 'a');
  // Sixty characters fit whole; with a 61st, the first sixty stay and an ellipsis follows.
  EXPECT_NE(goal_alert_notification("en", stopped(sixty, "blocked")).second.find("“" + sixty + "”"),
            std::string::npos);
  EXPECT_NE(goal_alert_notification("en", stopped(sixty + "é", "blocked")).second.find("“" + sixty + "…”"),
            std::string::npos);
}

TEST(MissionBrake, StoppedTexts) {
  EXPECT_EQ(goal_alert_notification("en", stopped("Port", "budgetLimited")),
            (std::pair<std::string, std::string>{"A Codex goal stopped",
                                                 "“Port” reached its budget. Please review it in Codex."}));
  EXPECT_EQ(goal_alert_notification("ja", stopped("Port", "blocked")).second,
            "「Port」が停滞しました。Codex でご確認ください。");
  EXPECT_EQ(goal_alert_notification("zh-TW", stopped("Port", "usageLimited")).second,
            "「Port」遇到額度上限，請在 Codex 中查看。");
  EXPECT_EQ(goal_alert_notification("zh", stopped("Port", "usageLimited")).first, "Codex 目标已停下");
}

TEST(MissionBrake, APassShowsEachNewAlertOnceAndGoesOnAfterAFailure) {
  // With the variable unset, the goals are looked up in .codex under the temporary home.
  testing::ScopedEnv codex_home{"CODEX_HOME", std::nullopt};
  testing::TempHome home;
  std::filesystem::create_directories(home.path() / ".codex");
  auto db = database::Connection::open(home.path() / ".codex" / "goals_1.sqlite");
  const auto now_ms = std::to_string(unix_now() * 1000);
  ASSERT_TRUE(
      db->exec("CREATE TABLE thread_goals (thread_id TEXT, goal_id TEXT, objective TEXT, status TEXT, "
               "token_budget INTEGER,"
               " tokens_used INTEGER, time_used_seconds INTEGER, updated_at_ms INTEGER);"
               "INSERT INTO thread_goals VALUES ('a','g1','One','blocked',NULL,1,2," +
               now_ms +
               ");"
               "INSERT INTO thread_goals VALUES ('b','g2','Two','active',NULL,3000000,60," +
               now_ms + ");"));
  MissionState state(home.data_dir() / "mission-checks.json", Store{});
  std::vector<std::string> shown;
  // The title is recorded before the first call fails, so shown counts attempts, not successes.
  const Notifier notify = [&](std::string_view title, std::string_view) -> AppResult<void> {
    shown.emplace_back(title);
    if (shown.size() == 1) return fail(AppError::msg("no notification service"));
    return {};
  };
  run_pass(state, notify);
  EXPECT_TRUE(shown.empty());  // switched off: nothing read, nothing recorded
  state.set_enabled(true);
  run_pass(state, notify);
  // Row g1 is blocked and g2 is active with 3'000'000 tokens and no budget, which makes two
  // alerts. The second arrives although the first call failed.
  EXPECT_EQ(shown.size(), 2u);
  run_pass(state, notify);
  EXPECT_EQ(shown.size(), 2u);
  // The failed alert is recorded too, which is why the third pass did not try it again.
  EXPECT_EQ(state.store_snapshot().alerts.size(), 2u);
}

}  // namespace
}  // namespace larkspan::mission::brake
