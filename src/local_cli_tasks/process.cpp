#include "local_cli_tasks/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/runtime/exit_signal.hpp"
#include "base/runtime/process_tree.hpp"
#include "base/support/text.hpp"
#include "codex/cli/child_process.hpp"
#include "codex/cli/run_command.hpp"

namespace larkspan::local_cli_tasks {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kChunk = 4096;
constexpr int kPollSliceMs = 50;

std::string errno_text(int error) { return std::strerror(error); }

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

/// One captured stream.
struct Capture {
  codex_cli::UniqueFd fd;
  std::size_t limit = 0;
  std::string bytes;
  bool done = false;
};

using Step = std::expected<void, std::string>;

/// Reads what is there now; "output_limit" when the stream passes its limit.
Step read_available(Capture& capture, std::atomic<std::uint64_t>* counter) {
  char buffer[kChunk];
  while (true) {
    const auto n = ::read(capture.fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      if (counter) counter->fetch_add(static_cast<std::uint64_t>(n));
      if (capture.bytes.size() + static_cast<std::size_t>(n) > capture.limit)
        return std::unexpected("output_limit");
      capture.bytes.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      capture.done = true;
      capture.fd.reset();
      return {};
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    return std::unexpected(errno_text(errno));
  }
}

/// Writes what fits now; closes the pipe once everything went in.
Step write_available(codex_cli::UniqueFd& fd, std::string_view data, std::size_t& written) {
  while (written < data.size()) {
    const auto n = codex_cli::write_without_sigpipe(fd.get(), data.substr(written));
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
    return std::unexpected(errno_text(n < 0 ? errno : EPIPE));
  }
  fd.reset();
  return {};
}

/// The task's stop, or the program's exit: either ends the run "cancelled".
bool stop_requested(const CliInvocation& invocation, const runtime::ExitSignal& exit) {
  return (invocation.stop && invocation.stop->is_set()) || exit.tripped();
}

/// Collects until the child has exited and both streams ended, or a failure, a stop or the deadline.
std::expected<CliOutput, std::string> collect(codex_cli::ChildProcess& child, const CliInvocation& invocation,
                                              codex_cli::UniqueFd in, Capture& out, Capture& err,
                                              const runtime::TreeMark& mark) {
  const auto deadline = Clock::now() + invocation.time_limit;
  const auto exit = runtime::exit_signal();
  std::size_t written = 0;
  std::optional<int> status;
  auto* counter = invocation.output_counter.get();
  if (in.valid()) set_nonblocking(in.get());
  set_nonblocking(out.fd.get());
  set_nonblocking(err.fd.get());
  while (true) {
    if (stop_requested(invocation, *exit)) return std::unexpected("cancelled");
    if (Clock::now() >= deadline) return std::unexpected("timed_out");
    if (in.valid()) {
      if (auto step = write_available(in, invocation.stdin_bytes, written); !step)
        return std::unexpected(step.error());
    }
    if (!status) {
      status = child.try_wait();
      // The agent has left: what it left behind (holding its streams open, perhaps) goes too.
      if (status) {
        child.kill_group();
        runtime::end_marked_processes(mark);
      }
    }
    if (out.done && err.done && status) break;
    pollfd fds[3];
    nfds_t count = 0;
    if (!out.done) fds[count++] = {out.fd.get(), POLLIN, 0};
    if (!err.done) fds[count++] = {err.fd.get(), POLLIN, 0};
    if (in.valid()) fds[count++] = {in.get(), POLLOUT, 0};
    const int slice = status && count == 0 ? 0 : kPollSliceMs;
    if (::poll(fds, count, slice) < 0 && errno != EINTR) return std::unexpected(errno_text(errno));
    if (!out.done) {
      if (auto step = read_available(out, counter); !step) return std::unexpected(step.error());
    }
    if (!err.done) {
      if (auto step = read_available(err, counter); !step) return std::unexpected(step.error());
    }
  }
  if (!text::is_valid_utf8(out.bytes) || !text::is_valid_utf8(err.bytes)) {
    return std::unexpected("invalid_utf8_output");
  }
  return CliOutput{std::move(out.bytes), std::move(err.bytes), codex_cli::exited_successfully(*status)};
}

}  // namespace

std::expected<CliOutput, std::string> run_cli(const CliInvocation& invocation) {
  if (stop_requested(invocation, *runtime::exit_signal())) return std::unexpected("cancelled");
  codex_cli::SpawnOptions options;
  options.program = invocation.program;
  options.args = invocation.args;
  options.working_dir = invocation.working_dir;
  options.stdin_mode = codex_cli::Stdio::Pipe;
  options.stdout_mode = codex_cli::Stdio::Pipe;
  options.stderr_mode = codex_cli::Stdio::Pipe;
  // Everything the agent starts carries the run's mark, so what it leaves behind (a process in
  // a session of its own included) ends with the run.
  const auto mark = runtime::new_tree_mark();
  options.env = {{"NO_COLOR", "1"}, {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}, mark};
  const char* current_path = std::getenv("PATH");
  if (auto path = codex_cli::path_with_program_dir(invocation.program, current_path ? current_path : "")) {
    options.env.emplace_back("PATH", *path);
  }
  auto child = codex_cli::ChildProcess::spawn(options);
  if (!child) return std::unexpected(invocation.program.string() + ": " + child.error().display());
  auto in = child->take_stdin();
  Capture out{child->take_stdout(), kMaxStdoutBytes, {}, false};
  Capture err{child->take_stderr(), kMaxStderrBytes, {}, false};
  std::expected<CliOutput, std::string> result = std::unexpected(std::string("missing_stdin"));
  if (!in.valid()) {
    result = std::unexpected("missing_stdin");
  } else if (!out.fd.valid()) {
    result = std::unexpected("missing_stdout");
  } else if (!err.fd.valid()) {
    result = std::unexpected("missing_stderr");
  } else {
    result = collect(*child, invocation, std::move(in), out, err, mark);
  }
  // The whole group ends after every run, and every process of the run's tree outside it; the
  // child is reaped when its handle drops.
  child->kill_group();
  runtime::end_marked_processes(mark);
  if (!result) (void)child->wait_for(std::chrono::milliseconds(2000));
  return result;
}

}  // namespace larkspan::local_cli_tasks
