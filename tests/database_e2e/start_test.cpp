// The built program under a temporary home: a fresh start creates the
// database; a database written by a newer program is reported through
// get_init_error and left byte-identical; a stop during the start-up upkeep
// of a large request log ends the program at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "database/database.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace larkspan::database {
namespace {

using namespace std::chrono_literals;

// Runs the binary with `args` under `home`; stdout goes to `out` when given.
pid_t spawn(const std::filesystem::path& home, std::vector<std::string> args,
            const std::filesystem::path& out) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("LARKSPAN_TEST_HOME=") || kv.starts_with("FENNICK_TEST_HOME=") ||
        kv.starts_with("XDG_CONFIG_HOME=") || kv.starts_with("LARKSPAN_MODELS_DEV_ORIGIN=")) {
      continue;
    }
    env.emplace_back(kv);
  }
  env.push_back("LARKSPAN_TEST_HOME=" + home.string());
  // The start-up pricing sync's catalogue download stays on this computer: a closed loopback port.
  env.push_back("LARKSPAN_MODELS_DEV_ORIGIN=https://127.0.0.1:9");
  args.insert(args.begin(), LK_BINARY);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, LK_BINARY, &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return exit_code(status);
}

/// The exit code when the process ends within `limit`; none (after killing it) otherwise.
std::optional<int> wait_exit_within(pid_t pid, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return exit_code(status);
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  wait_exit(pid);
  return std::nullopt;
}

/// Waits until the program's command bridge answers (its setup step has run).
bool answers(const std::filesystem::path& home) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    const pid_t cli = spawn(home, {"invoke", "get_init_error", "{}"}, home / "cli.out");
    if (wait_exit(cli) == 0) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Starts the program, waits until its command bridge answers get_init_error,
// returns that answer and stops the program.
std::string start_and_ask_init_error(const std::filesystem::path& home) {
  const pid_t server = spawn(home, {"run"}, home / "server.out");
  EXPECT_GT(server, 0);
  std::string answer;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    const pid_t cli = spawn(home, {"invoke", "get_init_error", "{}"}, home / "cli.out");
    if (wait_exit(cli) == 0) {
      answer = larkspan::testing::read_file(home / "cli.out");
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  ::kill(server, SIGTERM);
  wait_exit(server);
  return answer;
}

TEST(DatabaseStart, FreshStartCreatesTheDatabase) {
  larkspan::testing::TempHome home;
  EXPECT_EQ(start_and_ask_init_error(home.path()), "null\n");
  auto conn = Connection::open(home.data_dir() / "lk-dev.db");
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->query_int("PRAGMA user_version;").value_or(-1), 19);
  EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM model_pricing").value_or(-1), 194);
}

TEST(DatabaseStart, NewerDatabaseIsReportedAndLeftUntouched) {
  larkspan::testing::TempHome home;
  const auto path = home.data_dir() / "lk-dev.db";
  {
    std::filesystem::create_directories(home.data_dir());
    auto conn = Connection::open(path);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec("CREATE TABLE later (x TEXT); PRAGMA user_version = 20;"));
  }
  const std::string before = larkspan::testing::read_file(path);
  EXPECT_EQ(
      start_and_ask_init_error(home.path()),
      "{\"path\":\"" + path.string() +
          "\",\"error\":\"\",\"kind\":\"db_version_too_new\",\"db_version\":20,\"supported_version\":19}\n");
  EXPECT_EQ(larkspan::testing::read_file(path), before);
}

// A request log of 150,000 priced rows without costs, all older than the 30 days kept in
// detail: the start-up upkeep back-fills their costs and folds them into daily totals, a
// batch at a time, which takes minutes. A stop meanwhile raises the exit flag, the upkeep
// ends at its next check and the program is gone within its stop time; the next start
// goes on with the upkeep, and a stop then is as quick.
TEST(DatabaseStart, StopDuringTheStartUpUpkeepOfALargeLogEndsAtOnce) {
  larkspan::testing::TempHome home;
  const auto path = home.data_dir() / "lk-dev.db";
  {
    std::filesystem::create_directories(home.data_dir());
    auto db = open_database_at(path);
    ASSERT_TRUE(db) << db.error().display();
    auto lock = (*db)->lock();
    ASSERT_TRUE(lock->exec(
        "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150000) "
        "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, request_model, "
        "pricing_model, input_tokens, output_tokens, input_token_semantics, latency_ms, status_code, "
        "session_id, created_at) SELECT 'old-' || i, 'p', 'codex', 'gpt-5', 'gpt-5', 'gpt-5', 1000, 100, 1, "
        "10, 200, 's-' || (i % 1000), CAST(strftime('%s', 'now') AS INTEGER) - 40 * 86400 - (i % 3600) "
        "FROM n; COMMIT;"));
  }
  // The stop itself takes well under a second; this bound only says the exit did not wait
  // for the upkeep.
  constexpr auto kStopTime = 30s;
  for (int start = 0; start < 2; ++start) {
    const pid_t server = spawn(home.path(), {"run"}, home.path() / "server.out");
    ASSERT_GT(server, 0);
    ASSERT_TRUE(answers(home.path())) << "start " << start;
    std::this_thread::sleep_for(300ms);  // the upkeep is under way
    ::kill(server, SIGTERM);
    const auto code = wait_exit_within(server, kStopTime);
    ASSERT_TRUE(code) << "start " << start << ": still running " << kStopTime.count() << " s after SIGTERM";
    EXPECT_EQ(*code, 0);
  }
  auto conn = Connection::open(path);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->query_text("PRAGMA quick_check;").value_or(""), "ok");
  // The upkeep did not get through the log in that time: the rest waits for the next start.
  EXPECT_GT(conn->query_int("SELECT COUNT(*) FROM proxy_request_logs").value_or(0), 0);
}

}  // namespace
}  // namespace larkspan::database
