#include "platform/opener.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/child_start.hpp"
#include "base/runtime/runtime.hpp"
#include "base/support/text.hpp"

namespace larkspan::platform {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr auto kWatchInterval = std::chrono::milliseconds(50);

std::atomic<std::size_t>& running_count() {
  static std::atomic<std::size_t> count{0};
  return count;
}

/// One running opener, counted while it lives.
struct RunningOpener {
  RunningOpener() { running_count().fetch_add(1); }
  ~RunningOpener() { running_count().fetch_sub(1); }
  RunningOpener(const RunningOpener&) = delete;
  RunningOpener& operator=(const RunningOpener&) = delete;
};

/// The exit status once the child has ended (reaped); none while it runs.
std::optional<int> reap_if_done(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid) return status;
  if (r < 0) return -1;  // not ours to wait for any more
  return std::nullopt;
}

AppResult<void> verdict(const std::string& program, int status) {
  if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail(AppError::msg(fmt::format("{} exited with status {}", program,
                                          status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1)));
  }
  return {};
}

/// Waits on the calling thread up to `limit` for the child to end.
std::optional<int> wait_briefly(pid_t pid, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  auto pause = std::chrono::microseconds(500);
  for (;;) {
    if (auto status = reap_if_done(pid)) return status;
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds(10'000));
  }
}

/// Waits for the opener on the shared runtime; kills it at the deadline.
asio::awaitable<void> watch_opener(pid_t pid, std::string program, Clock::time_point deadline,
                                   std::shared_ptr<RunningOpener> counted) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool killed = false;
  for (;;) {
    if (auto status = reap_if_done(pid)) {
      if (killed) {
        spdlog::warn("opener {} did not finish within its time limit and was stopped", program);
      } else if (auto done = verdict(program, *status); !done) {
        spdlog::warn("opener ended with an error: {}", done.error().display());
      }
      co_return;
    }
    if (!killed && Clock::now() >= deadline) {
      // Only the opener itself: an application it started belongs to the user.
      ::kill(pid, SIGKILL);
      killed = true;
    }
    timer.expires_after(kWatchInterval);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

std::size_t openers_running() { return running_count().load(); }

AppResult<void> open_with_default_handler(std::string_view target, const OpenerLimits& limits) {
  std::string program = "xdg-open";
  if (const char* named = std::getenv(kOpenerVariable); named != nullptr && !text::trim(named).empty()) {
    program = std::string(text::trim(named));
  }
  std::string argument(target);
  // A target that starts with "-" would read as an option of the opener.
  if (argument.starts_with("-")) return fail(AppError::msg("refusing to open a target that starts with '-'"));
  const bool others_running = openers_running() > 0;
  if (openers_running() >= limits.max_running) {
    return fail(AppError::msg(
        fmt::format("{}: {} earlier links are still being opened", program, openers_running())));
  }
  runtime::ChildStart start;
  start.program = program;
  start.search_path = true;
  start.argv = {program, std::move(argument)};
  start.streams[0] = runtime::kNullDevice;
  start.new_process_group = true;
  start.default_signals = true;
  // What it opens (a browser, a folder window, the desktop app) is the user's: it stays when
  // the program ends.
  start.outlives_program = true;
  auto counted = std::make_shared<RunningOpener>();
  const auto deadline = Clock::now() + limits.time_limit;
  const auto started = runtime::start_child(start);
  if (!started) return fail(AppError::msg(fmt::format("{}: {}", program, std::strerror(started.error()))));
  const pid_t pid = *started;
  // A slow opener already holds things up: do not add a wait of this caller's to it.
  if (!others_running) {
    if (auto status = wait_briefly(pid, limits.hand_over_wait)) return verdict(program, *status);
  }
  asio::co_spawn(runtime::executor(), watch_opener(pid, program, deadline, std::move(counted)),
                 asio::detached);
  return {};
}

}  // namespace larkspan::platform
