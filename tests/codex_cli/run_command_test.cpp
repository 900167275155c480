#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <thread>

#include "base/runtime/exit_signal.hpp"
#include "base/runtime/open_files.hpp"
#include "base/runtime/process_signals.hpp"
#include "base/runtime/runtime.hpp"
#include "codex/cli/codex_cli.hpp"
#include "codex_cli/fake_codex.hpp"
#include "support/exit_once_written.hpp"
#include "support/process_state.hpp"
#include "support/temp_home.hpp"

namespace larkspan::codex_cli {
namespace {

using larkspan::testing::process_dead;
using larkspan::testing::read_file;
using larkspan::testing::TempHome;
using larkspan::testing::write_script;

CodexCommand command(const std::filesystem::path& program, std::vector<std::string> args,
                     const std::filesystem::path& home,
                     std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  CodexCommand c;
  c.time_limit = limit;
  c.program = program;
  c.args = std::move(args);
  c.working_dir = home;
  c.codex_home = home / ".codex";
  return c;
}

TEST(RunCodexCommand, CapturesOutputAndPassesCodexHome) {
  TempHome home;
  const auto script =
      write_script(home.path() / "bin/codex", "echo \"home=$CODEX_HOME pwd=$(pwd)\"; echo oops >&2; exit 0");
  auto run = run_codex_command(command(script, {"--version"}, home.path()));
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_TRUE(run->success);
  EXPECT_EQ(run->stdout_bytes,
            "home=" + (home.path() / ".codex").string() + " pwd=" + home.path().string() + "\n");
  EXPECT_EQ(run->stderr_bytes, "oops\n");
}

TEST(RunCodexCommand, StandardErrorOnlyForSomeSubcommands) {
  TempHome home;
  const auto script = write_script(home.path() / "bin/codex", "echo out; echo err >&2; exit 3");
  for (const std::string first : {"--version", "delete", "features"}) {
    auto run = run_codex_command(command(script, {first}, home.path()));
    ASSERT_TRUE(run);
    EXPECT_FALSE(run->success);
    EXPECT_EQ(run->stderr_bytes, "err\n") << first;
  }
  for (const std::string first : {"doctor", "app-server"}) {
    auto run = run_codex_command(command(script, {first}, home.path()));
    ASSERT_TRUE(run);
    EXPECT_EQ(run->stderr_bytes, "") << first;
  }
}

TEST(RunCodexCommand, ProgramFolderComesFirstOnPath) {
  TempHome home;
  const auto script = write_script(home.path() / "bin/codex", "echo \"$PATH\"");
  auto run = run_codex_command(command(script, {"--version"}, home.path()));
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->stdout_bytes.starts_with((home.path() / "bin").string() + ":")) << run->stdout_bytes;
  EXPECT_EQ(path_with_program_dir("codex", "/usr/bin:/bin"), ".:/usr/bin:/bin");
  EXPECT_EQ(path_with_program_dir("/a:b/codex", "/usr/bin"), std::nullopt);
}

TEST(RunCodexCommand, TimeoutKillsTheWholeGroup) {
  TempHome home;
  const auto pid_file = home.path() / "grandchild.pid";
  const auto script =
      write_script(home.path() / "bin/codex", "sleep 30 & echo $! > '" + pid_file.string() + "'; wait");
  const auto start = std::chrono::steady_clock::now();
  auto run = run_codex_command(command(script, {"--version"}, home.path(), std::chrono::milliseconds(500)));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().timed_out());
  EXPECT_EQ(run.error().message, "timeout");
  EXPECT_LT(elapsed, std::chrono::seconds(3));
  const pid_t grandchild = std::stoi(read_file(pid_file));
  for (int i = 0; i < 100 && !process_dead(grandchild); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(process_dead(grandchild));
}

TEST(RunCodexCommand, TheProgramsExitEndsTheRunAndItsGroup) {
  TempHome home;
  const auto pid_file = home.path() / "grandchild.pid";
  const auto script =
      write_script(home.path() / "bin/codex", "sleep 600 & echo $! > '" + pid_file.string() + "'; wait");
  // The exit begins while the run waits.
  larkspan::testing::ExitOnceWritten exiting(pid_file);
  const auto start = std::chrono::steady_clock::now();
  auto run = run_codex_command(command(script, {"--version"}, home.path(), std::chrono::seconds(90)));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  exiting.join();
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind, CommandError::Kind::Exiting);
  EXPECT_EQ(run.error().message, kExitingText);
  EXPECT_LT(elapsed, std::chrono::seconds(60)) << "well inside the run's own 90 s";
  const pid_t grandchild = std::stoi(read_file(pid_file));
  for (int i = 0; i < 500 && !process_dead(grandchild); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(process_dead(grandchild));
}

TEST(RunCodexCommand, OutputTooLarge) {
  TempHome home;
  const auto script = write_script(home.path() / "bin/codex", "head -c 3000000 /dev/zero; sleep 30");
  auto run = run_codex_command(command(script, {"--version"}, home.path()));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind, CommandError::Kind::OutputTooLarge);
  EXPECT_EQ(run.error().message, "output too large");
}

TEST(RunCodexCommand, StartFailureIsTheSystemText) {
  TempHome home;
  auto run = run_codex_command(command(home.path() / "missing/codex", {"--version"}, home.path()));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind, CommandError::Kind::Start);
  EXPECT_EQ(run.error().message, "No such file or directory");
}

TEST(RunCodexCommand, DoctorEnvironmentHookCanRefuse) {
  TempHome home;
  const auto script = write_script(home.path() / "bin/codex", "echo \"$HTTPS_PROXY\"");
  ChildEnvPreparer refuse = [](EnvList&) -> AppResult<void> { return fail(AppError::msg("bad proxy")); };
  auto refused = run_codex_command(command(script, {"doctor", "--json"}, home.path()), refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "bad proxy");
  ChildEnvPreparer set = [](EnvList& env) -> AppResult<void> {
    env.emplace_back("HTTPS_PROXY", "http://127.0.0.1:7890");
    return {};
  };
  auto run = run_codex_command(command(script, {"doctor", "--json"}, home.path()), set);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->stdout_bytes, "http://127.0.0.1:7890\n");
}

TEST(ChildProcess, DroppingARunningChildKillsAndReapsIt) {
  TempHome home;
  const auto script = write_script(home.path() / "sleeper", "sleep 30");
  SpawnOptions options;
  options.program = script;
  pid_t pid = -1;
  {
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  EXPECT_TRUE(process_dead(pid));
}

// The program raises its own soft limit on open files; a child it starts must see the limit
// the program started with (programs that use select() break on descriptors above 1,024).
TEST(ChildProcess, ChildGetsTheOpenFileLimitTheProgramStartedWith) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  constexpr rlim_t kStarting = 256;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= kStarting) GTEST_SKIP() << "hard limit too low";
  limit.rlim_cur = kStarting;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GT(runtime::raise_open_file_limit(), kStarting);

  TempHome home;
  const auto script = write_script(home.path() / "bin/codex", "ulimit -Sn");
  auto run = run_codex_command(command(script, {"--version"}, home.path()));
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->stdout_bytes, std::to_string(kStarting) + "\n");
  EXPECT_GT(runtime::open_file_limit(), kStarting);
}

/// Everything a child wrote to its standard output.
std::string read_to_end(UniqueFd fd) {
  std::string out;
  char chunk[4096];
  for (;;) {
    const auto n = ::read(fd.get(), chunk, sizeof chunk);
    if (n > 0) {
      out.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return out;
    }
  }
}

// A child holds its three streams and nothing else of the program: not the listening socket,
// not an open file, not the pipes of its own streams; and SIGPIPE, which the program ignores,
// is back to what the program was started with.
TEST(ChildProcess, HoldsOnlyItsOwnStreamsAndTheStartingSigpipe) {
  TempHome home;
  testing::InheritableDescriptors held;
  ASSERT_GE(held.listener(), 0);
  runtime::ignore_broken_pipe_signal();
  const auto lister = testing::write_descriptor_lister(home.path());
  for (const auto stdin_mode : {Stdio::Null, Stdio::Pipe}) {
    SpawnOptions options;
    options.program = lister;
    options.stdin_mode = stdin_mode;
    options.stderr_mode = Stdio::Pipe;
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child) << child.error().display();
    const auto listing = read_to_end(child->take_stdout());
    EXPECT_NE(listing.find(" 0 -> "), std::string::npos) << listing;
    EXPECT_EQ(testing::extra_descriptors(listing), "") << listing;
    EXPECT_TRUE(exited_successfully(child->wait()));
  }
  SpawnOptions sleeper;
  sleeper.program = write_script(home.path() / "sleeper", "exec sleep 30");
  auto child = ChildProcess::spawn(sleeper);
  ASSERT_TRUE(child);
  EXPECT_TRUE(testing::ignores_broken_pipe(::getpid()));
  EXPECT_FALSE(testing::ignores_broken_pipe(child->pid()));
}

}  // namespace
}  // namespace larkspan::codex_cli
