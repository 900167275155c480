// A temporary home for the clean-up tests: CODEX_HOME pointing into it, a PATH of fake
// tools, UTC as the local time zone, the sessions feature's commands on a table, and
// helpers for rollout files, Codex's state database and a fake `codex` tool.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/command_table.hpp"
#include "database/sqlite.hpp"
#include "sessions/feature.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::sessions::cleanup::testing {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

inline constexpr std::string_view kThreadA = "0197a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
inline constexpr std::string_view kThreadB = "0197a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a6c";
inline constexpr std::string_view kThreadC = "0197a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a7d";

/// "rollout-<time>-<id>.jsonl".
inline std::string rollout_name(std::string_view time, std::string_view id) {
  return "rollout-" + std::string(time) + "-" + std::string(id) + ".jsonl";
}

class CleanupHome : public ::testing::Test {
 protected:
  larkspan::testing::TempHome home;
  larkspan::testing::ScopedEnv codex_home_env{"CODEX_HOME", (home.path() / "codex-home").string()};
  larkspan::testing::ScopedEnv path_env{"PATH", (home.path() / "bin").string() + ":/usr/bin:/bin"};
  larkspan::testing::ScopedEnv local_env{"LOCALAPPDATA", std::nullopt};
  larkspan::testing::ScopedEnv tz_env{"TZ", "UTC"};
  commands::CommandTable table;
  commands::FeatureContext context;

  void SetUp() override {
    ::tzset();
    context.table = &table;
    ASSERT_TRUE(feature().register_commands(table, context));
  }

  fs::path codex() const { return home.path() / "codex-home"; }
  fs::path data() const { return home.data_dir(); }

  void write(const fs::path& path, std::string_view text) { larkspan::testing::write_file(path, text); }

  /// Sets the modification time `age` before now.
  static void age(const fs::path& path, std::chrono::seconds age) {
    const auto at = std::chrono::system_clock::now() - age;
    const auto since = at.time_since_epoch();
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }

  /// A rollout file below the Codex home, `age` old.
  fs::path rollout(const std::string& folder, std::string_view time, std::string_view id,
                   std::string_view content, std::chrono::seconds file_age = 72h) {
    const fs::path path = codex() / folder / rollout_name(time, id);
    write(path, content);
    age(path, file_age);
    return path;
  }

  /// Codex's state database with the given threads ({id, title, first message, updated_at})
  /// and spawn edges; the table has no `recency_at_ms` column.
  struct Thread {
    std::string id;
    std::optional<std::string> title;
    std::optional<std::string> first_message;
    std::optional<std::int64_t> updated_at;
  };
  void state_database(const std::vector<Thread>& threads,
                      const std::vector<std::pair<std::string, std::string>>& edges,
                      std::string_view name = "state_5.sqlite") {
    fs::create_directories(codex());
    auto db = database::Connection::open(codex() / std::string(name));
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        db->exec("CREATE TABLE threads (id TEXT PRIMARY KEY, title TEXT, first_user_message TEXT, "
                 "updated_at INTEGER);"
                 "CREATE TABLE thread_spawn_edges (parent_thread_id TEXT, child_thread_id TEXT);"));
    for (const auto& t : threads) {
      auto insert = db->prepare("INSERT INTO threads VALUES (?1, ?2, ?3, ?4)");
      ASSERT_TRUE(insert);
      ASSERT_TRUE(insert->bind_all(t.id, t.title, t.first_message, t.updated_at));
      ASSERT_TRUE(insert->run());
    }
    for (const auto& [parent, child] : edges) {
      auto insert = db->prepare("INSERT INTO thread_spawn_edges VALUES (?1, ?2)");
      ASSERT_TRUE(insert);
      ASSERT_TRUE(insert->bind_all(parent, child));
      ASSERT_TRUE(insert->run());
    }
  }

  /// A database of `rows` rows of which most were deleted again, so it has free pages.
  static void database_with_free_pages(const fs::path& path, int rows = 2000) {
    fs::create_directories(path.parent_path());
    auto db = database::Connection::open(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE IF NOT EXISTS t (x TEXT);"));
    ASSERT_TRUE(db->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                         std::to_string(rows) + ") INSERT INTO t SELECT hex(randomblob(200)) FROM n;"));
    ASSERT_TRUE(db->exec("DELETE FROM t;"));
  }

  /// A `codex` in <home>/bin: "--version" answers 999.0.0; other runs are logged as
  /// "<cwd>|<CODEX_HOME>|<args>" and act by the word in <home>/codex-mode: "keep"
  /// (success, files left), "fork" and "missing" (failures), else the session's files are deleted.
  fs::path fake_codex() {
    const fs::path script = home.path() / "bin" / "codex";
    const std::string log = (home.path() / "codex-calls.log").string();
    const std::string mode = (home.path() / "codex-mode").string();
    write(script,
          "#!/bin/sh\nif [ \"$1\" = \"--version\" ]; then echo 'codex-cli 999.0.0'; exit 0; fi\n"
          "echo \"$PWD|$CODEX_HOME|$*\" >> '" +
              log +
              "'\n"
              "case \"$(cat '" +
              mode +
              "' 2>/dev/null)\" in\n"
              "  keep) exit 0;;\n"
              "  fork) echo 'Error: FORKED history still references this thread; delete them first' >&2; "
              "exit 1;;\n"
              "  missing) echo 'thread Not Found' >&2; exit 1;;\n"
              "esac\n"
              "find \"$CODEX_HOME/sessions\" \"$CODEX_HOME/archived_sessions\" -name \"*$3*\" -delete "
              "2>/dev/null\n"
              "exit 0\n");
    ::chmod(script.c_str(), 0755);
    return script;
  }
  std::string codex_calls() const { return larkspan::testing::read_file(home.path() / "codex-calls.log"); }
  void codex_mode(std::string_view mode) { write(home.path() / "codex-mode", mode); }

  commands::CommandOutcome call(std::string_view name, json::object args = {}) {
    return commands::invoke_and_wait(table, name, commands::Payload(json::value(std::move(args))));
  }

  /// The plan as JSON; fails the test when the scan fails.
  json::object scan() {
    auto outcome = call("codex_clean_scan");
    EXPECT_TRUE(outcome.ok) << outcome.error_text();
    return outcome.ok ? outcome.value.as_object() : json::object{};
  }

  static const json::object& group(const json::object& plan, std::string_view id) {
    for (const auto& g : plan.at("groups").as_array()) {
      if (g.as_object().at("id").as_string() == id) return g.as_object();
    }
    ADD_FAILURE() << "no group " << id;
    static const json::object none;
    return none;
  }

  static std::vector<std::string> item_ids(const json::object& group) {
    std::vector<std::string> ids;
    for (const auto& item : group.at("items").as_array())
      ids.emplace_back(item.as_object().at("id").as_string());
    return ids;
  }

  static json::array ids(std::initializer_list<std::string> list) {
    json::array out;
    for (const auto& id : list) out.emplace_back(id);
    return out;
  }
};

}  // namespace larkspan::sessions::cleanup::testing
