// The check runner: exit codes, the shared bounded output, a child left holding the
// pipes, the time limit that ends the whole process group, the check's environment,
// and a start that fails.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "mission/check_runner.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::mission::check {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(MissionRunner, ExitCodesAndOutput) {
  testing::TempHome home;
  const auto dir = home.path().string();
  auto ok = run_command_blocking("echo one; echo two >&2; exit 0", dir, 10);
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_FALSE(ok.timed_out);
  EXPECT_FALSE(ok.start_error);
  EXPECT_EQ(ok.output, "one\ntwo\n");

  auto failed = run_command_blocking("echo \"CI=$CI\"; pwd; exit 3", dir, 10);
  EXPECT_EQ(failed.exit_code, 3);
  EXPECT_EQ(failed.output, "CI=1\n" + fs::canonical(dir).string() + "\n");
}

TEST(MissionRunner, OutputKeepsTheLastBytes) {
  testing::TempHome home;
  // 100,000 bytes: a counter so that the tail is recognisable.
  auto big = run_command_blocking("i=0; while [ $i -lt 10000 ]; do printf '%09d\\n' $i; i=$((i+1)); done",
                                  home.path().string(), 30);
  ASSERT_EQ(big.exit_code, 0);
  ASSERT_EQ(big.output.size(), kKeptOutput);
  EXPECT_TRUE(big.output.ends_with("000009999\n"));

  std::string buffer;
  append_output(buffer, std::string(kTrimAbove, 'a'));
  EXPECT_EQ(buffer.size(), kTrimAbove);
  append_output(buffer, "b");
  EXPECT_EQ(buffer.size(), kKeptOutput);
  EXPECT_EQ(buffer.back(), 'b');

  // A character cut by the trimming reads as U+FFFD.
  auto cut = run_command_blocking("printf '\\342\\202\\254'; head -c 12287 /dev/zero | tr '\\0' x",
                                  home.path().string(), 10);
  EXPECT_TRUE(cut.output.starts_with("\xEF\xBF\xBD"));
}

TEST(MissionRunner, AChildHoldingThePipesEndsTheRunAfterTheGrace) {
  testing::TempHome home;
  const auto started = std::chrono::steady_clock::now();
  auto run = run_command_blocking("sleep 30 & echo started; exit 4", home.path().string(), 20);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(run.exit_code, 4);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.output, "started\n");
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
}

TEST(MissionRunner, TheTimeLimitEndsTheGroup) {
  testing::TempHome home;
  const auto pid_file = home.path() / "child.pid";
  const auto started = std::chrono::steady_clock::now();
  auto run = run_command_blocking("sleep 60 & echo $! > " + pid_file.string() + "; echo before; wait",
                                  home.path().string(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(run.timed_out);
  EXPECT_FALSE(run.exit_code);
  EXPECT_EQ(run.output, "before\n");
  const auto pid = std::stoi(testing::read_file(pid_file));
  // The background sleep went with the group (it may linger unreaped as a zombie).
  auto ended = [pid] {
    const auto stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
  };
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = ended();
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(clamp_timeout(0), 1u);
  EXPECT_EQ(clamp_timeout(5), 5u);
  EXPECT_EQ(clamp_timeout(900), 840u);
}

TEST(MissionRunner, EnvironmentAndStartFailure) {
  testing::TempHome home;
  auto path = run_command_blocking("printf %s \"$PATH\"", home.path().string(), 10);
  const auto extras = extra_tool_dirs(home.path());
  std::string tail;
  for (const auto& d : extras) tail += ":" + d;
  EXPECT_TRUE(path.output.ends_with(tail)) << path.output;
  EXPECT_EQ(extras.front(), (home.path() / ".local/bin").string());

  fs::create_directories(home.path() / ".nvm/versions/node/v9.0.0");
  fs::create_directories(home.path() / ".nvm/versions/node/v20.1.0");
  const auto with_node = extra_tool_dirs(home.path());
  ASSERT_GE(with_node.size(), 2u);
  EXPECT_EQ(with_node[with_node.size() - 2], (home.path() / ".nvm/versions/node/v9.0.0/bin").string());
  EXPECT_EQ(with_node.back(), (home.path() / ".nvm/versions/node/v20.1.0/bin").string());

  auto missing = run_command_blocking("true", (home.path() / "no-such-folder").string(), 10);
  ASSERT_TRUE(missing.start_error);
  EXPECT_TRUE(missing.start_error->starts_with("/bin/sh: ")) << *missing.start_error;
  EXPECT_FALSE(missing.exit_code);
  EXPECT_EQ(missing.duration_ms, 0u);
  EXPECT_TRUE(missing.output.empty());

  // The command text reaches the shell unchanged.
  auto quoted = run_command_blocking(R"(printf '%s|' "a b" 'c"d')", home.path().string(), 10);
  EXPECT_EQ(quoted.output, "a b|c\"d|");
}

}  // namespace
}  // namespace larkspan::mission::check
