#include "mission/check_runner.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "base/config/config.hpp"
#include "base/runtime/blocking.hpp"
#include "base/support/text.hpp"
#include "codex/cli/child_process.hpp"

namespace larkspan::mission::check {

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

int poll_timeout_ms(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
}

struct Collected {
  std::optional<int> raw_status;  // the exit status once seen
  bool deadline_passed = false;
};

/// Reads both streams into the buffer until both close or the grace after the exit ends,
/// all within `deadline`.
Collected collect_output(codex_cli::ChildProcess& child, UniqueFd out, UniqueFd err, std::string& buffer,
                         Clock::time_point deadline) {
  Collected result;
  UniqueFd exit_fd(open_exit_descriptor(child.pid()));
  std::optional<Clock::time_point> grace_end;
  char chunk[kReadChunk];
  while (out.valid() || err.valid()) {
    if (!result.raw_status) result.raw_status = child.try_wait();
    if (result.raw_status && !grace_end) grace_end = Clock::now() + kDrainGrace;
    const auto now = Clock::now();
    if (now >= deadline) {
      result.deadline_passed = true;
      return result;
    }
    if (grace_end && now >= *grace_end) break;
    auto until = grace_end ? std::min(*grace_end, deadline) : deadline;
    pollfd fds[3];
    nfds_t count = 0;
    int out_at = -1;
    int err_at = -1;
    if (out.valid()) {
      out_at = static_cast<int>(count);
      fds[count++] = pollfd{out.get(), POLLIN, 0};
    }
    if (err.valid()) {
      err_at = static_cast<int>(count);
      fds[count++] = pollfd{err.get(), POLLIN, 0};
    }
    if (!result.raw_status) {
      if (exit_fd.valid()) {
        fds[count++] = pollfd{exit_fd.get(), POLLIN, 0};
      } else {
        until = std::min(until, Clock::now() + kExitPollTick);
      }
    }
    const int ready = ::poll(fds, count, poll_timeout_ms(until));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    auto drain = [&](int at, UniqueFd& fd) {
      if (at < 0 || fds[at].revents == 0) return;
      const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
      if (n > 0) {
        append_output(buffer, std::string_view(chunk, static_cast<std::size_t>(n)));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    drain(out_at, out);
    drain(err_at, err);
  }
  if (!result.raw_status) {
    // Both pipes closed while the process still runs: wait for its end within the limit.
    result.raw_status = child.wait_until(deadline);
    if (!result.raw_status) result.deadline_passed = true;
  }
  return result;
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

RunOutcome run_command_blocking(std::string_view command, std::string_view folder,
                                std::uint32_t timeout_sec) {
  const auto started = Clock::now();
  const auto shell = shell_program();
  codex_cli::SpawnOptions options;
  options.program = shell.program;
  options.args = shell.args;
  options.args.emplace_back(command);
  options.working_dir = fs::path(std::string(folder));
  options.env.emplace_back("CI", "1");
  if (auto path = check_path_value()) options.env.emplace_back("PATH", std::move(*path));
  options.stdin_mode = codex_cli::Stdio::Null;
  options.stdout_mode = codex_cli::Stdio::Pipe;
  options.stderr_mode = codex_cli::Stdio::Pipe;

  RunOutcome outcome;
  auto child = codex_cli::ChildProcess::spawn(options);
  if (!child) {
    outcome.start_error = fmt::format("{}: {}", shell.program, child.error().display());
    return outcome;
  }
  std::string buffer;
  const auto deadline = started + std::chrono::seconds(clamp_timeout(timeout_sec));
  auto collected = collect_output(*child, child->take_stdout(), child->take_stderr(), buffer, deadline);
  if (collected.deadline_passed) {
    outcome.timed_out = true;
    if (!collected.raw_status) {
      // The whole group goes: the command and everything it started.
      child->kill_group();
      (void)child->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kKillWait));
    }
  } else if (collected.raw_status) {
    outcome.exit_code = exit_code_of(*collected.raw_status);
  }
  if (buffer.size() > kKeptOutput) buffer.erase(0, buffer.size() - kKeptOutput);
  outcome.output = text::lossy_utf8(buffer);
  outcome.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  return outcome;
}

boost::asio::awaitable<RunOutcome> run_command(std::string command, std::string folder,
                                               std::uint32_t timeout_sec) {
  auto run = [command = std::move(command), folder = std::move(folder), timeout_sec] {
    return run_command_blocking(command, folder, timeout_sec);
  };
  co_return co_await runtime::on_blocking_pool(std::move(run));
}

}  // namespace larkspan::mission::check
