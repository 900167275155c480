// The mission commands over a state in a temporary home, without a proxy service (the
// takeover is off): the live view, the switch, project and goal checks, the lookup limits.
#include "mission/commands.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "base/support/json_text.hpp"
#include "commands/command_table.hpp"
#include "database/sqlite.hpp"
#include "mission/state.hpp"
#include "support/linked_state_file.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::mission {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// Drives the mission commands as a caller would: a JSON payload goes through the command table,
// and the outcome holds either a JSON value or an error text. The fixture's state sits behind the
// registered commands, so a test can change it directly and see the effect in the next command.
// Goals and tasks come from SQLite files that the tests write into a Codex folder, chosen by
// CODEX_HOME or else found under the temporary home. Tests that need a state built in another way,
// or no commands, do without the fixture.
struct CommandsFixture : ::testing::Test {
  testing::ScopedEnv codex_home{"CODEX_HOME", std::nullopt};
  testing::TempHome home;
  // Must stay below home, whose folder its initialiser reads, and above table, so that the
  // commands holding a pointer to this fixture are destroyed before the state.
  MissionState state{home.data_dir() / "mission-checks.json", Store{}};
  commands::CommandTable table;

  CommandsFixture() {
    CommandServices services;
    // Returns a reference, not a copy; changes made by a command are then visible in the member.
    services.state = [this]() -> MissionState& { return state; };
    EXPECT_TRUE(register_commands(table, services));
  }
  // The payload must be valid JSON, since json::parse throws on anything else.
  commands::CommandOutcome run(std::string_view name, std::string_view payload = "{}") {
    return commands::invoke_and_wait(table, name, commands::Payload(json::parse(payload)));
  }
};

TEST_F(CommandsFixture, LiveViewAndSwitch) {
  TrustReport old;
  old.hooks = 1;
  state.set_trust_report(old);
  auto live = run("mission_live");
  ASSERT_TRUE(live.ok) << live.error_text();
  // Comparing the whole text also fixes the order of the keys and that empty values appear as null
  // instead of being left out.
  EXPECT_EQ(
      json_text::compact(live.value),
      R"({"settings":{"enabled":false,"projects":[]},"guards":[],"lastEventAt":null,)"
      R"("hooks":{"available":false,"installed":false,"trust":{"hooks":1,"trusted":0,"codexVersion":null,"error":null}}})");
  // Without the takeover the entries stay absent and the stored report is cleared.
  auto on = run("mission_set_enabled", R"({"enabled":true})");
  ASSERT_TRUE(on.ok) << on.error_text();
  EXPECT_TRUE(on.value.at_pointer("/settings/enabled").as_bool());
  EXPECT_TRUE(on.value.at_pointer("/hooks/trust").is_null());
  // Reads the file itself, which shows that the switch was saved and not just changed in memory.
  EXPECT_TRUE(read_state_bytes(testing::read_file(state.path())).store.settings.enabled);
  // mission_trust with the entries absent leaves a stored report alone.
  state.set_trust_report(old);
  auto trust = run("mission_trust");
  ASSERT_TRUE(trust.ok);
  EXPECT_EQ(trust.value.at_pointer("/hooks/trust/hooks").as_uint64(), 1u);

  // Guards in thread-id order.
  state.touch_guard("b", "", "g", 5, false);
  state.touch_guard("a", "", "g", 6, false);
  live = run("mission_live");
  EXPECT_EQ(live.value.at_pointer("/guards/0/threadId").as_string(), "a");
  // Thread "b" was touched at 5 and "a" at 6, so the latest event is 6.
  EXPECT_EQ(live.value.at_pointer("/lastEventAt").as_int64(), 6);
}

// mission-checks.json that cannot be saved (a link to nothing, a folder, /dev/zero, ...): the
// switch is an error to the caller and changes nothing, so the live view and the next start
// agree with what the user was told. The user's other changes fail the same way.
TEST(MissionCommandsSaving, AChangeThatCannotBeSavedIsAnError) {
  testing::ScopedEnv codex_home{"CODEX_HOME", std::nullopt};
  for (const auto& kind : testing::unreadable_kinds()) {
    SCOPED_TRACE(kind.name);
    testing::TempHome home;
    const auto path = home.data_dir() / "mission-checks.json";
    testing::make_unreadable(path, home.path() / "dotfiles", kind);
    // Built from the path alone, without the ready Store the fixture passes, so the unreadable
    // file is met at the start as well.
    MissionState state(path);
    commands::CommandTable table;
    CommandServices services;
    services.state = [&state]() -> MissionState& { return state; };
    ASSERT_TRUE(register_commands(table, services));
    auto run = [&](std::string_view name, std::string_view payload) {
      return commands::invoke_and_wait(table, name, commands::Payload(json::parse(payload)));
    };
    auto on = run("mission_set_enabled", R"({"enabled":true})");
    ASSERT_FALSE(on.ok);
    EXPECT_NE(on.error_text().find("Could not save Mission Control state"), std::string::npos)
        << on.error_text();
    EXPECT_FALSE(state.enabled_in_settings());
    auto project = run(
        "mission_save_project",
        R"({"project":{"dir":"/repo","command":"make test","enabled":false,"timeoutSec":60,"maxAttempts":1}})");
    EXPECT_FALSE(project.ok);
    EXPECT_TRUE(state.settings().projects.empty());
    // Reading still has to work when saving does not.
    auto live = run("mission_live", "{}");
    ASSERT_TRUE(live.ok) << live.error_text();
    EXPECT_FALSE(live.value.at_pointer("/settings/enabled").as_bool());
    MissionState restarted(path);
    EXPECT_FALSE(restarted.enabled_in_settings());
  }

  // A file that reads at the start and is then replaced by one that cannot be written.
  testing::TempHome home;
  const auto path = home.data_dir() / "mission-checks.json";
  MissionState state(path, Store{});
  ASSERT_TRUE(state.set_enabled(false));
  // The file has to go first, because create_directories cannot put a folder where a regular file
  // is. The folder then blocks the next save.
  fs::remove(path);
  fs::create_directories(path);
  const auto switched = state.set_enabled(true);
  ASSERT_FALSE(switched);
  // The message names the path, so the user can find what is in the way.
  EXPECT_NE(switched.error().find(path.string()), std::string::npos) << switched.error();
  EXPECT_FALSE(state.enabled_in_settings());
}

TEST_F(CommandsFixture, ProjectsAndLookups) {
  const auto repo = home.path() / "repo";
  fs::create_directories(repo / "src");
  // The payload tests the clean-up: the trailing slash is dropped, the command is trimmed and a
  // timeout of 5 is raised to 10. The fields left out become enabled true and maxAttempts 3. The
  // outer enabled in the expected text is the general switch, which saving a project leaves off.
  auto saved = run("mission_save_project", R"({"project":{"dir":")" + repo.string() +
                                               R"(/","command":" make check ","timeoutSec":5}})");
  ASSERT_TRUE(saved.ok) << saved.error_text();
  EXPECT_EQ(json_text::compact(saved.value),
            R"({"enabled":false,"projects":[{"dir":")" + repo.string() +
                R"(","command":"make check","enabled":true,"timeoutSec":10,"maxAttempts":3}]})");
  // A relative folder is refused with a message key, not a sentence.
  EXPECT_EQ(run("mission_save_project", R"({"project":{"dir":"rel","command":"x"}})").error_text(),
            "error_mission_dir_not_absolute");
  EXPECT_FALSE(run("mission_save_project", R"({"project":{"command":"x"}})").ok);

  // The answers match the folders by position, so the repeated folder must be answered twice and
  // the unknown one must hold its place with null.
  json::array cwds;
  cwds.push_back(json::string((repo / "src").string()));
  cwds.push_back(json::string("/elsewhere"));
  cwds.push_back(json::string((repo / "src").string()));
  auto found = run("mission_projects_for", json_text::compact(json::object{{"cwds", cwds}}));
  ASSERT_TRUE(found.ok) << found.error_text();
  ASSERT_EQ(found.value.as_array().size(), 3u);
  // The project was saved for repo, and the lookup for its subfolder src finds it.
  EXPECT_EQ(found.value.at_pointer("/0/command").as_string(), "make check");
  EXPECT_TRUE(found.value.at_pointer("/1").is_null());
  EXPECT_EQ(found.value.at_pointer("/2/command").as_string(), "make check");

  EXPECT_EQ(json_text::compact(run("mission_projects_for", R"({"cwds":[]})").value), "[]");
  json::array many(1000, json::string("/x"));
  EXPECT_TRUE(run("mission_projects_for", json_text::compact(json::object{{"cwds", many}})).ok);
  // 1000 folders pass and the 1001st is refused. The entries are all equal, so the limit counts
  // entries, not distinct folders.
  many.push_back(json::string("/x"));
  EXPECT_EQ(run("mission_projects_for", json_text::compact(json::object{{"cwds", many}})).error_text(),
            "Too many folders");
}

TEST_F(CommandsFixture, GoalChecks) {
  // No goals database exists yet, so the thread has no goal to attach a check to.
  EXPECT_EQ(
      run("mission_set_goal_check", R"({"threadId":"t1","cwd":"/w","command":"npm test"})").error_text(),
      "This task has no Codex goal");
  fs::create_directories(home.path() / ".codex");
  auto db = database::Connection::open(home.path() / ".codex" / "goals_3.sqlite");
  ASSERT_TRUE(db);
  ASSERT_TRUE(
      db->exec("CREATE TABLE thread_goals (thread_id TEXT, goal_id TEXT, objective TEXT, status TEXT, "
               "token_budget INTEGER,"
               " tokens_used INTEGER, time_used_seconds INTEGER, updated_at_ms INTEGER);"
               "INSERT INTO thread_goals VALUES ('t1','g1','Ship','blocked',NULL,1,2,3000);"));
  // The payload names only the thread; the goal id g1 in the answer comes from the database row.
  auto set = run("mission_set_goal_check", R"({"threadId":"t1","cwd":"/w","command":" npm test "})");
  ASSERT_TRUE(set.ok) << set.error_text();
  EXPECT_EQ(set.value.at_pointer("/check/command").as_string(), "npm test");
  EXPECT_EQ(set.value.at_pointer("/check/source").as_string(), "user");
  EXPECT_EQ(set.value.at_pointer("/goalId").as_string(), "g1");
  auto cleared = run("mission_set_goal_check", R"({"threadId":"t1","cwd":"/w","command":null})");
  ASSERT_TRUE(cleared.ok);
  EXPECT_TRUE(cleared.value.at_pointer("/check").is_null());
  // Leaving the command out is accepted like null, even though the check is already cleared.
  cleared = run("mission_set_goal_check", R"({"threadId":"t1","cwd":"/w"})");
  ASSERT_TRUE(cleared.ok) << cleared.error_text();
}

TEST_F(CommandsFixture, TaskSnapshotReadsTheCodexHome) {
  // ASSERT_TRUE returns from this lambda only, so a failure here is reported but does not stop the
  // test.
  const auto make_index = [](const fs::path& folder, std::string_view id) {
    fs::create_directories(folder);
    auto db = database::Connection::open(folder / "state_1.sqlite");
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        db->exec("CREATE TABLE threads (id TEXT, cwd TEXT, updated_at INTEGER, rollout_path TEXT);"
                 "INSERT INTO threads VALUES ('" +
                 std::string(id) + "', '/w', 9, 'x');"));
  };
  // Each folder gets its own thread id, so the id in the snapshot tells which folder was read.
  const auto other = home.path() / "elsewhere";
  make_index(home.path() / ".codex", "home-thread");
  make_index(other, "env-thread");
  struct Case {
    std::optional<std::string> env;
    std::string thread;
  };
  // An empty CODEX_HOME counts as unset and leads to .codex; only the third case leads elsewhere.
  for (const auto& c :
       {Case{std::nullopt, "home-thread"}, Case{"", "home-thread"}, Case{other.string(), "env-thread"}}) {
    testing::ScopedEnv env("CODEX_HOME", c.env);
    auto snapshot = run("mission_control_snapshot");
    ASSERT_TRUE(snapshot.ok) << snapshot.error_text();
    EXPECT_EQ(snapshot.value.at_pointer("/total").as_uint64(), 1u);
    EXPECT_EQ(snapshot.value.at_pointer("/threads/0/id").as_string(), c.thread);
    EXPECT_EQ(snapshot.value.at_pointer("/threads/0/status").as_string(), "unknown");
    // Neither folder holds a goals database, so the thread is listed without a goal.
    EXPECT_TRUE(snapshot.value.at_pointer("/threads/0/goal").is_null());
    EXPECT_TRUE(snapshot.value.at_pointer("/generatedAt").is_int64());
  }
  // The view's own error text is the command's error.
  testing::ScopedEnv env("CODEX_HOME", (home.path() / "broken").string());
  fs::create_directories(home.path() / "broken");
  auto db = database::Connection::open(home.path() / "broken" / "state_2.sqlite");
  // This table lacks the cwd, updated_at and rollout_path columns that make_index creates.
  ASSERT_TRUE(db->exec("CREATE TABLE threads (id TEXT);"));
  EXPECT_EQ(run("mission_control_snapshot").error_text(),
            "Unsupported Codex task index. Update Codex and refresh.");
}

TEST(MissionThreadGoals, ReadsTheNewestDatabase) {
  testing::TempHome home;
  const auto codex = home.path() / ".codex";
  // The folder does not exist yet, and that gives an empty result, not an error.
  EXPECT_TRUE(codex_app_server::read_thread_goals(codex).empty());
  fs::create_directories(codex);
  const char* schema =
      "CREATE TABLE thread_goals (thread_id TEXT, goal_id TEXT, objective TEXT, status TEXT, token_budget "
      "INTEGER,"
      " tokens_used INTEGER, time_used_seconds INTEGER, updated_at_ms INTEGER);";
  {
    // The enclosing block closes both connections before the goals are read.
    auto old = database::Connection::open(codex / "goals_2.sqlite");
    ASSERT_TRUE(old->exec(std::string(schema) +
                          "INSERT INTO thread_goals VALUES ('t','old','o','active',NULL,1,2,3);"));
    // The numbers in the names are compared as numbers: 10 is newer than 2, although "goals_10"
    // sorts before "goals_2" as text.
    auto newest = database::Connection::open(codex / "goals_10.sqlite");
    ASSERT_TRUE(newest->exec(std::string(schema) + "INSERT INTO thread_goals VALUES ('t','g1','" +
                             std::string(2100, 'x') +
                             "','budget_limited',500,7,8,1700000000999);"
                             "INSERT INTO thread_goals VALUES ('t','g2','two','usage_limited',NULL,1,2,1999);"
                             "INSERT INTO thread_goals VALUES ('u','g3','three','active',NULL,1,2,1000);"));
  }
  const auto goals = codex_app_server::read_thread_goals(codex);
  // Three rows give two entries, because the result is keyed by thread and "t" occurs twice.
  ASSERT_EQ(goals.size(), 2u);
  EXPECT_EQ(goals.at("t").goal_id, "g2");  // the later row wins
  // The stored usage_limited is turned into the camel-case form.
  EXPECT_EQ(goals.at("t").status, "usageLimited");
  // Milliseconds become whole seconds with the rest dropped: 1999 gives 1.
  EXPECT_EQ(goals.at("t").updated_at, 1);
  EXPECT_FALSE(goals.at("t").token_budget);
  // Number 11 is now the newest. It is no database, and the result is empty; the goals in number
  // 10 are not used in its place.
  testing::write_file(codex / "goals_11.sqlite", "not a database");
  EXPECT_TRUE(codex_app_server::read_thread_goals(codex).empty());
}

}  // namespace
}  // namespace larkspan::mission
