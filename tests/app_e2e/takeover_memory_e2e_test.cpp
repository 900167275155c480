// The built `larkspan` binary taken over and given back many times over a config.toml of many
// project tables, through the command bridge as the user interface does it: each round frees
// what it built on a blocking-pool thread, and the program's size after many rounds comes back
// to its size after a couple of them instead of growing by every round's garbage. While taken
// over, every reading of the takeover's state (the window's, the tray's every few seconds)
// parses the whole file: many of them leave the program at its size after the first few.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/dao/proxy.hpp"
#include "database/database.hpp"
#include "support/binary_child.hpp"
#include "support/temp_home.hpp"

namespace larkspan::app_memory {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 120s;
constexpr int kTables = 2000;
// What the size may stay above its size after two rounds: each round over these tables leaves
// about 25 MiB behind when nothing gives it back.
constexpr long kMarginKiB = 48 * 1024;
// A user's file of many trusted projects, and how far the program's size may move over many
// readings of the takeover's state: one parse of it frees some 40 MiB, and a thread's arena that
// ran one keeps up to 16 MiB of that.
constexpr int kManyTables = 20000;
constexpr long kReadingsMarginKiB = 20 * 1024;

std::filesystem::path codex_dir(const testing::TempHome& home) { return home.path() / "codex-home"; }

testing::BinaryRun run(const testing::TempHome& home, std::vector<std::string> args) {
  return testing::run_binary(LK_BINARY, home.path(), std::move(args),
                             {{"CODEX_HOME", codex_dir(home).string()}});
}

std::string projects_config(int tables) {
  std::string text = "model = \"gpt-5.5\"\napproval_policy = \"on-request\"\n";
  for (int i = 0; i < tables; ++i) {
    text += fmt::format("\n[projects.\"/home/u/src/project-{}\"]\ntrust_level = \"trusted\"\n", i);
  }
  return text;
}

void prepare_home(const testing::TempHome& home, int tables = kTables) {
  testing::write_file(codex_dir(home) / "config.toml", projects_config(tables));
  testing::write_file(home.data_dir() / "settings.json",
                      R"({"modelCatalogSource":{"mirrorUrl":"http://127.0.0.1:9/v1/codex/models.json"}})");
  auto db = database::open_database_at(home.data_dir() / "lk-dev.db");
  ASSERT_TRUE(db);
  auto global = database::dao::proxy::get_global_proxy_config(**db);
  ASSERT_TRUE(global);
  global->listen_port = 0;
  ASSERT_TRUE(database::dao::proxy::update_global_proxy_config(**db, *global));
}

/// The resident size of a process in KiB (its VmRSS), nothing once it is gone.
std::optional<long> resident_kib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

/// The least resident size seen over a short while: the check that gives memory back runs
/// just after a command's answer, so one reading may come before it.
long settled_kib(pid_t pid) {
  long least = resident_kib(pid).value_or(0);
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(100ms);
    least = std::min(least, resident_kib(pid).value_or(least));
  }
  return least;
}

void switch_takeover(const testing::TempHome& home, bool enabled) {
  const auto switched =
      run(home, {"invoke", "set_proxy_takeover_for_app",
                 fmt::format(R"({{"appType":"codex","enabled":{}}})", enabled ? "true" : "false")});
  ASSERT_EQ(switched.code, 0) << switched.err;
}

void takeover_round(const testing::TempHome& home) {
  for (const bool enabled : {true, false}) ASSERT_NO_FATAL_FAILURE(switch_takeover(home, enabled));
}

/// The program started over the prepared home, its bridge answering, a connection saved.
class RunningProgram {
 public:
  explicit RunningProgram(const testing::TempHome& home)
      : home_(home),
        program_(LK_BINARY, home.path(), {"run"}, "program", {{"CODEX_HOME", codex_dir(home).string()}}) {}

  void start() {
    ASSERT_TRUE(testing::wait_until(
        [&] {
          return run(home_, {"invoke", "log_config_get", "{}"}).code == 0;
        },
        kStartLimit))
        << program_.err();
    const auto saved =
        run(home_, {"invoke", "save_custom_codex_connection",
                    R"({"name":"Relay","baseUrl":"http://127.0.0.1:9/v1","apiKey":"sk-memory",)"
                    R"("model":"gpt-test","apiFormat":"openai_responses","routingEnabled":false})"});
    ASSERT_EQ(saved.code, 0) << saved.err;
  }
  pid_t pid() const { return program_.pid(); }
  void stop() {
    program_.terminate();
    EXPECT_EQ(program_.wait(kStartLimit), 0) << program_.err();
  }

 private:
  const testing::TempHome& home_;
  testing::BinaryChild program_;
};

/// Waits until the program's size is at most `limit` KiB; false (with the last size) if it stays
/// above it.
bool comes_down_to(pid_t pid, long limit, long& now) {
  return testing::wait_until(
      [&] {
        now = resident_kib(pid).value_or(0);
        return now <= limit;
      },
      30s);
}

TEST(TakeoverMemoryE2e, ManyTakeoverRoundsLeaveTheProgramNearItsSizeAfterTwo) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers replace the allocator whose kept memory this measures";
#endif
  testing::TempHome home;
  ASSERT_NO_FATAL_FAILURE(prepare_home(home));
  RunningProgram program(home);
  ASSERT_NO_FATAL_FAILURE(program.start());
  const std::string users = testing::read_file(codex_dir(home) / "config.toml");

  for (int round = 0; round < 2; ++round) ASSERT_NO_FATAL_FAILURE(takeover_round(home));
  const long after_two = settled_kib(program.pid());
  for (int round = 2; round < 10; ++round) ASSERT_NO_FATAL_FAILURE(takeover_round(home));
  EXPECT_EQ(testing::read_file(codex_dir(home) / "config.toml"), users);

  long now = 0;
  EXPECT_TRUE(comes_down_to(program.pid(), after_two + kMarginKiB, now))
      << "resident " << now << " KiB after ten rounds, " << after_two << " KiB after two";
  program.stop();
}

TEST(TakeoverMemoryE2e, ManyReadingsOfTheTakeoverLeaveTheProgramNearItsSizeAfterTheFirstFew) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers replace the allocator whose kept memory this measures";
#endif
  testing::TempHome home;
  ASSERT_NO_FATAL_FAILURE(prepare_home(home, kManyTables));
  RunningProgram program(home);
  ASSERT_NO_FATAL_FAILURE(program.start());
  ASSERT_NO_FATAL_FAILURE(switch_takeover(home, true));

  const auto read_status = [&] {
    const auto status = run(home, {"invoke", "get_proxy_takeover_status", "{}"});
    ASSERT_EQ(status.code, 0) << status.err;
    ASSERT_NE(status.out.find("\"codex\":true"), std::string::npos) << status.out;
  };
  for (int reading = 0; reading < 3; ++reading) ASSERT_NO_FATAL_FAILURE(read_status());
  const long after_first = settled_kib(program.pid());
  for (int reading = 3; reading < 40; ++reading) ASSERT_NO_FATAL_FAILURE(read_status());

  long now = 0;
  EXPECT_TRUE(comes_down_to(program.pid(), after_first + kReadingsMarginKiB, now))
      << "resident " << now << " KiB after forty readings, " << after_first << " KiB after three";
  ASSERT_NO_FATAL_FAILURE(switch_takeover(home, false));
  program.stop();
}

}  // namespace
}  // namespace larkspan::app_memory
