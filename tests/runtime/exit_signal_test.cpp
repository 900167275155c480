// The exit as blocking work sees it: a job on the blocking pool that waits on a descriptor
// with the exit signal beside it ends when the exit begins, or at the latest when the runtime
// stops and joins the pool; the next runtime starts with a signal that is not tripped.
#include "base/runtime/exit_signal.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "base/runtime/runtime.hpp"

namespace larkspan {
namespace {

/// Blocks on a pipe that never gets a byte, up to an hour, unless the exit ends the wait.
/// True when the exit ended it.
bool wait_on_a_silent_pipe(std::promise<void>& started) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  const UniqueFd read_end(fds[0]), write_end(fds[1]);
  const auto exit = runtime::exit_signal();
  started.set_value();
  pollfd polled[2] = {{read_end.get(), POLLIN, 0}, {exit->wake_fd(), POLLIN, 0}};
  const int ready = ::poll(polled, 2, 3'600'000);
  return ready > 0 && polled[1].revents != 0 && exit->tripped();
}

/// Runs `end_it` while a pool job waits; the job's answer, or a failure when the exit does not
/// end the wait in time (the process ends then: the pool can no longer be joined).
bool exit_ends_a_waiting_job(const std::function<void()>& end_it) {
  std::promise<void> started;
  auto waiting = started.get_future();
  auto job = runtime::spawn_blocking([&started] { return wait_on_a_silent_pipe(started); });
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::promise<void> ended;
  auto done = ended.get_future();
  std::thread ending([&] {
    end_it();
    ended.set_value();
  });
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready ||
      job.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the exit did not end the waiting job";
    ending.detach();
    std::fflush(nullptr);
    std::_Exit(1);
  }
  ending.join();
  return job.get();
}

TEST(ExitSignal, TheExitEndsAWaitOnThePoolAndTheNextRuntimeStartsAfresh) {
  const struct {
    const char* how;
    std::function<void()> end_it;
  } cases[] = {
      {"the exit clean-up begins the exit", [] { runtime::begin_exit(); }},
      {"the runtime's stop", [] { runtime::shutdown(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    ASSERT_FALSE(runtime::exit_begun()) << "a fresh runtime's signal is not tripped";
    EXPECT_TRUE(exit_ends_a_waiting_job(c.end_it));
    runtime::shutdown();
    EXPECT_FALSE(runtime::exit_begun()) << "the next runtime starts with a fresh signal";
  }
}

TEST(ExitSignal, AWaitThatHoldsTheSignalKeepsItsDescriptorPastTheRuntime) {
  const auto held = runtime::exit_signal();
  runtime::shutdown();
  EXPECT_TRUE(held->tripped());
  pollfd polled{held->wake_fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&polled, 1, 0), 1) << "still open and readable";
  EXPECT_NE(runtime::exit_signal(), held);
}

}  // namespace
}  // namespace larkspan
