// The child command runner: output capped without blocking the child, exit codes,
// the time limit (a zero one too) killing the child's whole group, a grandchild that
// keeps the output pipe open, and a program that cannot start.
#include "codex/desktop/command_capture.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/process_state.hpp"
#include "support/temp_home.hpp"

namespace larkspan::codex_desktop {
namespace {

using namespace std::chrono_literals;
namespace chr = std::chrono;

codex_cli::SpawnOptions shell(std::string script) {
  codex_cli::SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", std::move(script)};
  return options;
}

TEST(CommandCapture, FinishedChildren) {
  struct Case {
    std::string name;
    std::string script;
    std::size_t max_bytes;
    std::int32_t exit_code;
    std::string output;
  };
  const Case cases[] = {
      {"plain output", "printf hello", 100, 0, "hello"},
      {"an exit code", "printf out; exit 3", 100, 3, "out"},
      {"standard error is not captured", "printf err >&2; printf out", 100, 0, "out"},
      {"output beyond the cap is dropped, the child still finishes", "head -c 300000 /dev/zero | tr '\\0' x",
       1000, 0, std::string(1000, 'x')},
      {"a zero cap", "printf hello", 0, 0, ""},
      {"killed by a signal", "kill -9 $$", 100, 128 + SIGKILL, ""},
  };
  for (const auto& c : cases) {
    auto run = run_command_capture(shell(c.script), 20s, c.max_bytes);
    ASSERT_TRUE(run) << c.name << ": " << run.error().display();
    const auto* output = std::get_if<CommandOutput>(&*run);
    ASSERT_TRUE(output) << c.name << ": timed out";
    EXPECT_EQ(output->exit_code, c.exit_code) << c.name;
    EXPECT_EQ(output->stdout_bytes, c.output) << c.name;
  }
}

TEST(CommandCapture, TheTimeLimitKillsTheChildsGroup) {
  larkspan::testing::TempHome home;
  const auto pid_file = home.path() / "grandchild.pid";
  struct Case {
    std::string name;
    chr::nanoseconds limit;
  };
  const Case cases[] = {{"a short limit", 300ms},
                        {"a zero limit", 0ns},
                        {"a limit that overflows the clock", chr::nanoseconds::max()}};
  for (const auto& c : cases) {
    if (c.limit == chr::nanoseconds::max()) {
      // An overflowing deadline counts as now: the child is killed at the first check.
      auto run = run_command_capture(shell("sleep 30"), c.limit, 100);
      ASSERT_TRUE(run) << c.name;
      EXPECT_TRUE(std::holds_alternative<CommandTimedOut>(*run)) << c.name;
      continue;
    }
    std::filesystem::remove(pid_file);
    const auto started = chr::steady_clock::now();
    auto run =
        run_command_capture(shell("sleep 30 & echo $! > '" + pid_file.string() + "'; wait"), c.limit, 100);
    ASSERT_TRUE(run) << c.name << ": " << run.error().display();
    EXPECT_TRUE(std::holds_alternative<CommandTimedOut>(*run)) << c.name;
    EXPECT_LT(chr::steady_clock::now() - started, 5s) << c.name;
    // The shell may be killed after it made the file and before it wrote the pid.
    const std::string written =
        std::filesystem::exists(pid_file) ? larkspan::testing::read_file(pid_file) : "";
    if (written.find_first_of("0123456789") != std::string::npos) {
      const pid_t grandchild = std::stoi(written);
      // Dead once killed, reaped or not (whoever adopted it reaps it in its own time).
      bool gone = false;
      for (int i = 0; i < 500 && !gone; ++i) {
        gone = larkspan::testing::process_dead(grandchild);
        if (!gone) std::this_thread::sleep_for(20ms);
      }
      EXPECT_TRUE(gone) << c.name << ": the grandchild died with the group";
    }
  }
}

TEST(CommandCapture, AGrandchildHoldingThePipeAndAProgramThatCannotStart) {
  const auto started = chr::steady_clock::now();
  auto held = run_command_capture(shell("sleep 3 & exit 0"), 20s, 100);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().display(), "command output reader did not finish");
  const auto waited = chr::steady_clock::now() - started;
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 2500ms);

  codex_cli::SpawnOptions missing;
  missing.program = "/nonexistent/program";
  auto run = run_command_capture(missing, 5s, 100);
  EXPECT_FALSE(run);
}

}  // namespace
}  // namespace larkspan::codex_desktop
