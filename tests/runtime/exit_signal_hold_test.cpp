// The exit signals the program holds until its exit handler exists: a child started from a
// thread that still holds them (every thread started in those first moments does) gets them as
// the program was started with them, so a SIGTERM ends it as it ends any program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "base/runtime/child_start.hpp"
#include "base/runtime/process_signals.hpp"

namespace larkspan::runtime {
namespace {

/// The signals the process blocks, from /proc.
unsigned long long blocked_signals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("SigBlk:")) return std::stoull(line.substr(7), nullptr, 16);
  }
  return ~0ULL;
}

bool blocks(unsigned long long mask, int sig) { return ((mask >> (sig - 1)) & 1ULL) != 0; }

TEST(ExitSignalHold, AChildOfAThreadThatHoldsTheExitSignalsGetsThemBackAndEndsOnSigterm) {
  // On this thread only (the test's other threads keep theirs), as at the process entry.
  hold_exit_signals();
  ChildStart start;
  start.program = "/bin/sleep";
  start.argv = {"sleep", "60"};
  const auto pid = start_child(start);
  (void)release_exit_signals();
  ASSERT_TRUE(pid) << pid.error();
  const auto mask = blocked_signals(*pid);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) EXPECT_FALSE(blocks(mask, sig)) << sig;
  ::kill(*pid, SIGTERM);
  // A child that holds SIGTERM sleeps on: it is ended after a while that any start allows.
  int status = 0;
  pid_t got = 0;
  for (int waited_ms = 0; (got = ::waitpid(*pid, &status, WNOHANG)) == 0 && waited_ms < 20000;
       waited_ms += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (got == 0) {
    ::kill(*pid, SIGKILL);
    got = ::waitpid(*pid, &status, 0);
  }
  ASSERT_EQ(got, *pid);
  child_reaped(*pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
}  // namespace larkspan::runtime
