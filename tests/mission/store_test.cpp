// The store operations: project checks and their validation, folder matching, goal
// checks, guards and their pruning, check results, and the brake's alert pass.
#include <gtest/gtest.h>

#include <filesystem>

#include "mission/state.hpp"
#include "support/temp_home.hpp"

namespace larkspan::mission {
namespace {

namespace fs = std::filesystem;

// Calls the store operations directly, with no endpoint and no Codex database, and checks both the
// returned value and the snapshot. State is built on a file in the temporary home, so home must be
// declared first; the tests that need a prepared or fresh store build their own MissionState
// beside it. The two helpers go together: folder makes a real directory, which save_project
// demands for an enabled check, and project leaves all but the folder and command at the defaults.
struct StoreFixture : ::testing::Test {
  testing::TempHome home;
  MissionState state{home.data_dir() / "mission-checks.json"};

  std::string folder(const std::string& name) {
    const auto dir = home.path() / name;
    fs::create_directories(dir);
    return dir.string();
  }
  ProjectCheck project(std::string dir, std::string command) {
    ProjectCheck p;
    p.dir = std::move(dir);
    p.command = std::move(command);
    return p;
  }
};

TEST_F(StoreFixture, SavingAProjectValidatesAndClamps) {
  const auto repo = folder("proj");
  // Blanks and the trailing slash are removed before storing, so "  <repo>/ " and the plain path
  // name the same project and cannot give two entries.
  auto saved = state.save_project(project("  " + repo + "/ ", "make"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->projects.at(0).dir, repo);
  EXPECT_EQ(state.save_project(project("proj", "make")).error(), "error_mission_dir_not_absolute");
  // The limit is 4000 characters: 4001 is refused and the next line shows 4000 accepted.
  EXPECT_EQ(state.save_project(project(repo, std::string(4001, 'x'))).error(),
            "The check command is too long");
  EXPECT_TRUE(state.save_project(project(repo, std::string(4000, 'x'))));
  EXPECT_EQ(state.save_project(project(repo + "/missing", "make")).error(), "error_mission_dir_not_found");
  // The folder has to exist only when the check could run. A disabled check, or an empty command
  // that asks for removal, is accepted for a missing folder, so a check can still be switched off
  // or removed once its folder is gone.
  auto disabled = project(repo + "/missing", "make");
  disabled.enabled = false;
  EXPECT_TRUE(state.save_project(disabled));
  EXPECT_TRUE(state.save_project(project(repo + "/other-missing", "")));

  struct Case {
    std::uint32_t timeout;
    std::uint8_t attempts;
    std::uint32_t want_timeout;
    std::uint8_t want_attempts;
  };
  // Out-of-range values are clamped, not refused: the time limit to 10 to 840 seconds and the
  // attempts to 1 to 5. So {0, 0} becomes 10 and 1, {5, 9} becomes 10 and 5, and {900, 3} becomes
  // 840 and 3.
  for (const auto& c : {Case{0, 0, 10, 1}, Case{5, 9, 10, 5}, Case{900, 3, 840, 3}, Case{300, 5, 300, 5}}) {
    auto p = project(repo, "make");
    p.timeout_sec = c.timeout;
    p.max_attempts = c.attempts;
    auto s = state.save_project(p);
    ASSERT_TRUE(s);
    // Saving a folder that already has a check replaces the entry and puts it last, after the
    // disabled one added above.
    const auto& stored = s->projects.back();
    EXPECT_EQ(stored.timeout_sec, c.want_timeout);
    EXPECT_EQ(stored.max_attempts, c.want_attempts);
  }
  // An empty command removes the folder's check.
  auto removed = state.save_project(project(repo, ""));
  ASSERT_TRUE(removed);
  for (const auto& p : removed->projects) EXPECT_NE(p.dir, repo);
  // The file holds what the state holds.
  EXPECT_EQ(read_state_bytes(testing::read_file(state.path())).store, state.store_snapshot());
}

TEST_F(StoreFixture, AtMostOneHundredProjects) {
  // These folders do not exist; unlike save_project, add_project does not look for them.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(state.add_project(project("/p" + std::to_string(i), "make")));
  // Replacing the check of /p7 works at the limit because the count stays at 100; only a new
  // folder would make it 101.
  EXPECT_TRUE(state.add_project(project("/p7", "make again")));
  EXPECT_EQ(state.add_project(project("/new", "make")).error(), "Too many projects have checks");
  EXPECT_EQ(state.settings().projects.size(), 100u);
}

TEST_F(StoreFixture, TheLongestApplyingProjectWins) {
  const auto repo = folder("repo");
  const auto pkg = folder("repo/pkg");
  folder("repo/pkg/src");
  // Its path begins with the text of "repo" but is not inside that folder, so a plain prefix
  // comparison would wrongly give it the check "repo test".
  folder("repository");
  ASSERT_TRUE(state.save_project(project(pkg, "pkg test")));
  ASSERT_TRUE(state.save_project(project(repo, "repo test")));
  // The longest match for pkg/src is disabled and is passed over, so the search falls back to pkg
  // rather than ending without a check.
  auto off = project(folder("repo/pkg/src"), "off");
  off.enabled = false;
  ASSERT_TRUE(state.save_project(off));
  // The answer has one entry per folder asked for, in the same order, with an empty one where
  // nothing applies and repeated folders answered twice.
  const auto found =
      state.list_state_entries({pkg + "/src", repo, home.path().string() + "/repository", pkg + "/src"});
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0]->command, "pkg test");
  EXPECT_EQ(found[1]->command, "repo test");
  EXPECT_FALSE(found[2]);
  EXPECT_EQ(found[3]->command, "pkg test");

  Guard guard;
  guard.cwd = pkg + "/src";
  // A project's check runs in the project's folder, pkg, even though the guard's own folder is
  // pkg/src.
  EXPECT_EQ(state.resolve_check(guard), (ResolvedCheck{"pkg test", pkg, 300, 3}));
  // The goal's own check goes before the project's and runs in the guard's folder. It is found
  // even for /nowhere, where no project applies and the defaults of 300 seconds and 3 attempts are
  // used.
  guard.check = GoalCheck{"npm test", "", 1, "user"};
  EXPECT_EQ(state.resolve_check(guard), (ResolvedCheck{"npm test", pkg + "/src", 300, 3}));
  guard.cwd = "/nowhere";
  EXPECT_EQ(state.resolve_check(guard), (ResolvedCheck{"npm test", "/nowhere", 300, 3}));
}

TEST_F(StoreFixture, GoalChecksAndGuards) {
  codex_app_server::ThreadGoals goals;
  goals["t"].goal_id = "g1";
  EXPECT_EQ(state.set_goal_check("other", "/w", std::string("x"), goals).error(),
            "This task has no Codex goal");
  state.register_goal_check("t", "/w", "g1", "npm test", "all green");
  // Only the command and the source change: the criteria from the registration stay, and the empty
  // folder argument keeps the "/w" already stored.
  auto guard = state.set_goal_check("t", "", std::string("  make check "), goals);
  ASSERT_TRUE(guard);
  EXPECT_EQ(guard->check->command, "make check");
  EXPECT_EQ(guard->check->criteria, "all green");
  EXPECT_EQ(guard->check->source, "user");
  EXPECT_EQ(guard->cwd, "/w");

  // A result is kept only while it belongs to the check; blank clears everything.
  CheckResult result;
  result.command = "make check";
  // The exit code is 1, so the count of 2 is stored but the folder state "s" is not recorded as
  // passed.
  state.record_check_result("t", "g1", result, 2, RunVerdict{1, false, std::nullopt}, "/w", std::string("s"));
  EXPECT_EQ(state.guard_failures("t"), 2);
  EXPECT_FALSE(state.passed_state("/w"));
  // Setting the same command again keeps its last result, since that still describes the check,
  // but starts the failure count over.
  guard = state.set_goal_check("t", "", std::string("make check"), goals);
  EXPECT_TRUE(guard->last);
  EXPECT_EQ(guard->failures, 0);
  guard = state.set_goal_check("t", "", std::string(" \t"), goals);
  EXPECT_FALSE(guard->check);
  EXPECT_FALSE(guard->last);

  // A clean run records the folder's state even for a thread without a guard.
  state.record_check_result("ghost", "g", result, 0, RunVerdict{0, false, std::nullopt}, "/x",
                            std::string("st"));
  EXPECT_EQ(state.passed_state("/x"), "st");
  EXPECT_FALSE(state.store_snapshot().guards.contains("ghost"));

  // Another goal of the thread replaces its guard.
  state.mark_nudged("t", "", "g1");
  const auto touched = state.touch_guard("t", "", "g2", 42, false);
  EXPECT_EQ(touched.goal_id, "g2");
  EXPECT_FALSE(touched.nudged);
  EXPECT_EQ(state.store_snapshot().last_event_at, 42);
}

TEST_F(StoreFixture, GuardsAndAlertsArePruned) {
  Store store;
  for (int i = 0; i < 300; ++i) {
    Guard g;
    g.thread_id = "t" + std::to_string(i);
    g.at = 1000 + i;
    store.guards[g.thread_id] = g;
  }
  // With "a" there are 301 guards, and "new" makes 302, so two must go to return to 300. The
  // oldest go first and the smaller id breaks the tie: "a" and "t0", both at 1000, leave, while
  // "t1" at 1001 stays.
  store.guards["a"].thread_id = "a";
  store.guards["a"].at = 1000;  // same time as t0, smaller id
  // Counting from 10000 keeps the keys equally long, so their text order matches their number
  // order and k10000 is the smallest.
  for (int i = 0; i < 2000; ++i) store.alerts.insert("k" + std::to_string(10000 + i));
  MissionState full(home.data_dir() / "full.json", store);
  full.mark_nudged("new", "", "g");
  const auto after = full.store_snapshot();
  EXPECT_EQ(after.guards.size(), 300u);
  EXPECT_FALSE(after.guards.contains("a"));
  EXPECT_FALSE(after.guards.contains("t0"));
  EXPECT_TRUE(after.guards.contains("t1"));
  EXPECT_TRUE(after.guards.contains("new"));
  std::vector<ThreadGoalEntry> goals(1);
  goals[0].thread_id = "z";
  goals[0].goal.goal_id = "g";
  goals[0].goal.status = "blocked";
  goals[0].goal.updated_at = 100;
  // The new alert makes 2001 keys, and the smallest in text order is dropped. The new key starts
  // with "z" and so is not the one removed.
  EXPECT_EQ(full.record_goal_alerts(goals, 100).size(), 1u);
  const auto alerts = full.store_snapshot().alerts;
  EXPECT_EQ(alerts.size(), 2000u);
  EXPECT_FALSE(alerts.contains("k10000"));
  EXPECT_TRUE(alerts.contains("z:g:stopped:blocked:100"));
}

TEST_F(StoreFixture, AlertPass) {
  auto goal = [](std::string status, std::int64_t seconds, std::int64_t tokens, std::int64_t updated,
                 std::optional<std::int64_t> budget = std::nullopt) {
    ThreadGoalEntry e;
    e.thread_id = "t";
    e.goal.goal_id = "g";
    e.goal.status = std::move(status);
    e.goal.time_used_seconds = seconds;
    e.goal.tokens_used = tokens;
    e.goal.updated_at = updated;
    e.goal.token_budget = budget;
    return e;
  };
  const std::int64_t now = 10'000;
  struct Case {
    ThreadGoalEntry goal;
    std::optional<std::string> key;
  };
  // A goal without a token budget alerts as unbounded, with a level at the end of the key, if it
  // was updated at most 900 seconds ago: now - 900 counts, now - 901 does not. A budget, even one
  // of 5, rules this out. A stopped goal's key ends in its update time, 10000 - 5 = 9995, so a
  // later stop gives a new key.
  const Case cases[] = {
      {goal("active", 9 * 3600, 3'000'000, now), "t:g:unbounded:2"},
      {goal("active", 3600, 60'000'000, now - 900), "t:g:unbounded:3"},
      {goal("active", 3600, 60'000'000, now - 901), std::nullopt},
      {goal("active", 3600, 1'999'999, now), std::nullopt},
      {goal("active", 30 * 3600, 0, now, 5), std::nullopt},
      {goal("usageLimited", 0, 0, now - 5), "t:g:stopped:usageLimited:9995"},
      {goal("complete", 0, 0, now), std::nullopt},
  };
  for (const auto& c : cases) {
    // A new state per case: the cases share the thread and goal, so keys stored by one could
    // silence the next.
    MissionState fresh(home.data_dir() / "alerts.json", Store{});
    const auto first = fresh.record_goal_alerts({c.goal}, now);
    EXPECT_EQ(first.size(), c.key ? 1u : 0u) << c.goal.goal.status;
    if (c.key) {
      EXPECT_TRUE(fresh.store_snapshot().alerts.contains(*c.key)) << *c.key;
    }
    // The second pass finds its key already stored and stays quiet, which keeps a repeated pass
    // from alerting again.
    EXPECT_TRUE(fresh.record_goal_alerts({c.goal}, now).empty());
  }
}

TEST(MissionPaths, NormalizeDir) {
  EXPECT_EQ(normalize_dir("  /work/ "), "/work");
  EXPECT_EQ(normalize_dir("/work//"), "/work");
  // The root is the one path that keeps its slash; stripping it would leave an empty string.
  EXPECT_EQ(normalize_dir("/"), "/");
  // A path that does not start with a slash comes back as it is, trailing slash included.
  EXPECT_EQ(normalize_dir("proj/"), "proj/");
}

}  // namespace
}  // namespace larkspan::mission
