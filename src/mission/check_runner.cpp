#include "mission/check_runner.hpp"

#include <fmt/format.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <span>
#include <system_error>
#include <tuple>

#include "base/config/config.hpp"
#include "base/runtime/blocking.hpp"
#include "base/support/text.hpp"
#include "codex/cli/child_process.hpp"

namespace larkspan::mission::check {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kDrainGrace = std::chrono::seconds(1);
constexpr auto kKillWait = std::chrono::seconds(10);
/// How often the end of a child is looked for when the kernel cannot signal it.
constexpr auto kExitPollTick = std::chrono::milliseconds(20);

/// The PATH for a check: the program's own folders, then the extra tool folders; none when
/// a folder cannot be carried by the PATH form.
std::optional<std::string> check_path_value() {
  std::vector<std::string> folders;
  if (const char* path = std::getenv("PATH"); path != nullptr) {
    std::string_view rest(path);
    while (true) {
      const auto colon = rest.find(':');
      folders.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (auto& extra : extra_tool_dirs(config::get_home_dir())) folders.push_back(std::move(extra));
  std::string joined;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (folders[i].find(':') != std::string::npos || folders[i].find('\0') != std::string::npos)
      return std::nullopt;
    if (i > 0) joined += ':';
    joined += folders[i];
  }
  return joined;
}

/// A descriptor that becomes readable when the child exits (-1 when the kernel has none).
int open_exit_descriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

using Descriptor = asio::posix::stream_descriptor;
constexpr auto kQuiet = asio::as_tuple(asio::use_awaitable);

/// A descriptor of this strand for `fd` (taken over); closed when it cannot be watched.
Descriptor watch(const asio::any_io_executor& executor, UniqueFd fd) {
  Descriptor watched(executor);
  if (!fd.valid()) return watched;
  boost::system::error_code ec;
  watched.assign(fd.get(), ec);
  if (ec) return watched;
  (void)fd.release();
  watched.non_blocking(true, ec);  // a read of an empty pipe answers at once
  if (ec) watched.close(ec);
  return watched;
}

/// Waits for the child's end: on its exit descriptor when there is one, else by looking
/// every few milliseconds. Ends quietly when cancelled.
asio::awaitable<void> wait_exit(codex_cli::ChildProcess& child, Descriptor& exit_fd) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer tick(executor);
  while (!child.try_wait()) {
    if (exit_fd.is_open()) {
      auto [ec] = co_await exit_fd.async_wait(Descriptor::wait_read, kQuiet);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        boost::system::error_code ignored;
        exit_fd.close(ignored);  // look instead
      }
    } else {
      tick.expires_after(kExitPollTick);
      auto [ec] = co_await tick.async_wait(kQuiet);
      if (ec) co_return;
    }
  }
}

/// Reads one chunk of what a stream holds into the buffer (the read never waits); end of
/// stream or a read error closes it. True when the stream may hold more.
bool read_chunk(Descriptor& stream, std::span<char> chunk, std::string& buffer) {
  if (!stream.is_open()) return false;
  const ssize_t n = ::read(stream.native_handle(), chunk.data(), chunk.size());
  if (n > 0) {
    append_output(buffer, std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    return static_cast<std::size_t>(n) == chunk.size();
  }
  if (n < 0 && errno == EINTR) return true;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  boost::system::error_code ignored;
  stream.close(ignored);
  return false;
}

/// Reads both streams into the buffer until both close or the wait is cancelled. Chunks go in
/// in the order they arrive; of two that are ready together, standard output's goes first.
/// A stream that may hold more is read again before the next wait (the readiness signal
/// comes once per write, not for what is left), after the strand's other work had its turn.
asio::awaitable<void> read_both(Descriptor& out, Descriptor& err, std::string& buffer) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  std::array<char, kReadChunk> chunk;
  bool more = false;
  while (out.is_open() || err.is_open()) {
    boost::system::error_code ec;
    if (more) {
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return;
      auto turn = asio::post(executor, kQuiet);
      co_await std::move(turn);
    } else if (out.is_open() && err.is_open()) {
      auto either =
          out.async_wait(Descriptor::wait_read, kQuiet) || err.async_wait(Descriptor::wait_read, kQuiet);
      const auto woke = co_await std::move(either);
      ec = std::get<0>(woke.index() == 0 ? std::get<0>(woke) : std::get<1>(woke));
    } else {
      auto& open = out.is_open() ? out : err;
      std::tie(ec) = co_await open.async_wait(Descriptor::wait_read, kQuiet);
    }
    if (ec) co_return;  // cancelled (or the descriptors cannot be watched)
    const bool more_out = read_chunk(out, chunk, buffer);
    const bool more_err = read_chunk(err, chunk, buffer);
    more = more_out || more_err;
  }
}

asio::awaitable<void> exit_then_grace(codex_cli::ChildProcess& child, Descriptor& exit_fd) {
  co_await wait_exit(child, exit_fd);
  if (!child.try_wait()) co_return;  // cancelled
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer grace(executor, kDrainGrace);
  co_await grace.async_wait(kQuiet);
}

/// Reads both streams into the buffer until both close or the grace after the exit ends;
/// when both pipes closed while the process still runs, waits for its end.
asio::awaitable<void> collect_output(codex_cli::ChildProcess& child, Descriptor& out, Descriptor& err,
                                     Descriptor& exit_fd, std::string& buffer) {
  using namespace asio::experimental::awaitable_operators;
  auto streams_or_grace = read_both(out, err, buffer) || exit_then_grace(child, exit_fd);
  co_await std::move(streams_or_grace);
  if (!child.try_wait()) co_await wait_exit(child, exit_fd);
}

struct Collected {
  std::optional<int> raw_status;  // the exit status once seen
  bool deadline_passed = false;
};

/// The collection within `deadline`, on one strand: the two readers and the exit watch share
/// the buffer and the child.
asio::awaitable<Collected> collect_within(codex_cli::ChildProcess& child, std::string& buffer,
                                          Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  auto out = watch(executor, child.take_stdout());
  auto err = watch(executor, child.take_stderr());
  auto exit_fd = watch(executor, UniqueFd(open_exit_descriptor(child.pid())));
  asio::steady_timer limit(executor, deadline);
  auto collecting = collect_output(child, out, err, exit_fd, buffer) || limit.async_wait(kQuiet);
  const auto finished = co_await std::move(collecting);
  Collected result;
  result.raw_status = child.try_wait();
  result.deadline_passed = finished.index() == 1;
  co_return result;
}

std::optional<std::int32_t> exit_code_of(int raw_status) {
  // A process ended by a signal has no exit code.
  if (WIFEXITED(raw_status)) return WEXITSTATUS(raw_status);
  return std::nullopt;
}

}  // namespace

ShellProgram shell_program() { return ShellProgram{"/bin/sh", {"-c"}}; }

std::vector<std::string> extra_tool_dirs(const fs::path& profile) {
  std::vector<std::string> dirs;
  for (const char* sub : {".local/bin", ".npm-global/bin", ".bun/bin", ".volta/bin", ".cargo/bin",
                          "Library/pnpm", ".local/share/pnpm"}) {
    dirs.push_back((profile / sub).string());
  }
  if (const char* appdata = std::getenv("APPDATA"); appdata != nullptr)
    dirs.push_back((fs::path(appdata) / "npm").string());
  dirs.emplace_back("/opt/homebrew/bin");
  dirs.emplace_back("/usr/local/bin");
  std::vector<fs::path> node_bins;
  std::error_code ec;
  for (fs::directory_iterator it(profile / ".nvm/versions/node", ec), end; !ec && it != end;
       it.increment(ec)) {
    node_bins.push_back(it->path() / "bin");
  }
  std::sort(node_bins.begin(), node_bins.end(), [](const fs::path& a, const fs::path& b) { return b < a; });
  for (const auto& bin : node_bins) dirs.push_back(bin.string());
  return dirs;
}

void append_output(std::string& buffer, std::string_view chunk) {
  buffer.append(chunk);
  if (buffer.size() > kTrimAbove) buffer.erase(0, buffer.size() - kKeptOutput);
}

std::uint32_t clamp_timeout(std::uint32_t timeout_sec) {
  return std::clamp<std::uint32_t>(timeout_sec, 1, kMaxTimeoutSec);
}

asio::awaitable<RunOutcome> run_command(std::string command, std::string folder, std::uint32_t timeout_sec) {
  const auto started = Clock::now();
  const auto shell = shell_program();
  codex_cli::SpawnOptions options;
  options.program = shell.program;
  options.args = shell.args;
  options.args.push_back(std::move(command));
  options.working_dir = fs::path(std::move(folder));
  options.env.emplace_back("CI", "1");
  if (auto path = check_path_value()) options.env.emplace_back("PATH", std::move(*path));
  options.stdin_mode = codex_cli::Stdio::Null;
  options.stdout_mode = codex_cli::Stdio::Pipe;
  options.stderr_mode = codex_cli::Stdio::Pipe;

  RunOutcome outcome;
  // The fork of a large process is not for the caller's thread; the start is brief.
  std::optional<codex_cli::ChildProcess> child;
  auto start = [&options, &child]() -> std::optional<std::string> {
    auto spawned = codex_cli::ChildProcess::spawn(options);
    if (!spawned) return spawned.error().display();
    child.emplace(std::move(*spawned));
    return std::nullopt;
  };
  auto starting = runtime::on_blocking_pool(std::move(start));
  const auto start_error = co_await std::move(starting);
  if (start_error) {
    outcome.start_error = fmt::format("{}: {}", shell.program, *start_error);
    co_return outcome;
  }
  std::string buffer;
  const auto deadline = started + std::chrono::seconds(clamp_timeout(timeout_sec));
  const auto caller = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(caller);
  auto collecting = asio::co_spawn(strand, collect_within(*child, buffer, deadline), asio::use_awaitable);
  const auto collected = co_await std::move(collecting);
  if (collected.deadline_passed) {
    outcome.timed_out = true;
    if (!collected.raw_status) {
      // The whole group goes: the command and everything it started. The wait for its end
      // (and the reap in the child's drop) is on the blocking pool.
      auto kill = [&child] {
        child->kill_group();
        (void)child->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kKillWait));
        child.reset();
      };
      co_await runtime::on_blocking_pool(std::move(kill));
    }
  } else if (collected.raw_status) {
    outcome.exit_code = exit_code_of(*collected.raw_status);
  }
  if (buffer.size() > kKeptOutput) buffer.erase(0, buffer.size() - kKeptOutput);
  outcome.output = text::lossy_utf8(buffer);
  outcome.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  co_return outcome;
}

}  // namespace larkspan::mission::check
