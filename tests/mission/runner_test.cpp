// The check runner: exit codes, the shared bounded output, a child left holding the
// pipes, the time limit that ends the whole process group, the check's environment,
// a start that fails, and many checks at once beside the blocking pool's other work.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "base/runtime/blocking.hpp"
#include "mission/check_runner.hpp"
#include "support/run_on_runtime.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::mission::check {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

RunOutcome run_check(std::string command, std::string folder, std::uint32_t timeout_sec) {
  return testing::run_on_runtime(run_command(std::move(command), std::move(folder), timeout_sec));
}

TEST(MissionRunner, ExitCodesAndOutput) {
  testing::TempHome home;
  const auto dir = home.path().string();
  auto ok = run_check("echo one; echo two >&2; exit 0", dir, 10);
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_FALSE(ok.timed_out);
  EXPECT_FALSE(ok.start_error);
  EXPECT_EQ(ok.output, "one\ntwo\n");

  auto failed = run_check("echo \"CI=$CI\"; pwd; exit 3", dir, 10);
  EXPECT_EQ(failed.exit_code, 3);
  EXPECT_EQ(failed.output, "CI=1\n" + fs::canonical(dir).string() + "\n");
}

TEST(MissionRunner, OutputKeepsTheLastBytes) {
  testing::TempHome home;
  // 100,000 bytes: a counter so that the tail is recognisable.
  auto big = run_check("i=0; while [ $i -lt 10000 ]; do printf '%09d\\n' $i; i=$((i+1)); done",
                       home.path().string(), 30);
  ASSERT_EQ(big.exit_code, 0);
  ASSERT_EQ(big.output.size(), kKeptOutput);
  EXPECT_TRUE(big.output.ends_with("000009999\n"));

  // Much more than a pipe holds, in large writes: read to its end, not stopped at its limit.
  auto megabyte = run_check("head -c 1000000 /dev/zero | tr '\\0' y; printf end", home.path().string(), 60);
  EXPECT_FALSE(megabyte.timed_out);
  EXPECT_EQ(megabyte.exit_code, 0);
  ASSERT_EQ(megabyte.output.size(), kKeptOutput);
  EXPECT_TRUE(megabyte.output.ends_with("yyyend"));

  std::string buffer;
  append_output(buffer, std::string(kTrimAbove, 'a'));
  EXPECT_EQ(buffer.size(), kTrimAbove);
  append_output(buffer, "b");
  EXPECT_EQ(buffer.size(), kKeptOutput);
  EXPECT_EQ(buffer.back(), 'b');

  // A character cut by the trimming reads as U+FFFD.
  auto cut =
      run_check("printf '\\342\\202\\254'; head -c 12287 /dev/zero | tr '\\0' x", home.path().string(), 10);
  EXPECT_TRUE(cut.output.starts_with("\xEF\xBF\xBD"));
}

TEST(MissionRunner, AChildHoldingThePipesEndsTheRunAfterTheGrace) {
  testing::TempHome home;
  const auto started = std::chrono::steady_clock::now();
  auto run = run_check("sleep 30 & echo started; exit 4", home.path().string(), 20);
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
  auto run =
      run_check("sleep 60 & echo $! > " + pid_file.string() + "; echo before; wait", home.path().string(), 1);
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
  auto path = run_check("printf %s \"$PATH\"", home.path().string(), 10);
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

  auto missing = run_check("true", (home.path() / "no-such-folder").string(), 10);
  ASSERT_TRUE(missing.start_error);
  EXPECT_TRUE(missing.start_error->starts_with("/bin/sh: ")) << *missing.start_error;
  EXPECT_FALSE(missing.exit_code);
  EXPECT_EQ(missing.duration_ms, 0u);
  EXPECT_TRUE(missing.output.empty());

  // The command text reaches the shell unchanged.
  auto quoted = run_check(R"(printf '%s|' "a b" 'c"d')", home.path().string(), 10);
  EXPECT_EQ(quoted.output, "a b|c\"d|");
}

TEST(MissionRunner, RunningChecksLeaveTheBlockingPoolFree) {
  // As many slow checks as the blocking pool has threads; each waits for a file that only a job
  // on the blocking pool writes.
  testing::TempHome home;
  const auto dir = home.path();
  const unsigned count = runtime::blocking_pool_threads();
  std::vector<std::future<RunOutcome>> runs;
  for (unsigned i = 0; i < count; ++i) {
    auto command = fmt::format(": > started-{}; while [ ! -e go ]; do sleep 0.1; done; echo ran {}", i, i);
    runs.push_back(boost::asio::co_spawn(runtime::executor(), run_command(command, dir.string(), 60),
                                         boost::asio::use_future));
  }
  auto all_started = [&] {
    for (unsigned i = 0; i < count; ++i) {
      if (!fs::exists(dir / fmt::format("started-{}", i))) return false;
    }
    return true;
  };
  for (int i = 0; i < 1200 && !all_started(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(all_started());
  auto go = runtime::spawn_blocking([&] { testing::write_file(dir / "go", ""); });
  for (unsigned i = 0; i < count; ++i) {
    const auto run = runs[i].get();
    EXPECT_FALSE(run.timed_out) << i;
    EXPECT_EQ(run.exit_code, 0) << i;
    EXPECT_EQ(run.output, fmt::format("ran {}\n", i));
  }
  go.get();
}

}  // namespace
}  // namespace larkspan::mission::check
