#include "codex/desktop/command_capture.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace larkspan::codex_desktop {
namespace {

namespace chr = std::chrono;

constexpr std::size_t kChunk = 8'192;
constexpr auto kPollInterval = chr::milliseconds(25);
constexpr auto kReaderGrace = chr::seconds(1);

/// The exit code of a raw wait status (a signal's end as 128 plus its number).
std::int32_t exit_code_of(int raw_status) {
  if (WIFEXITED(raw_status)) return WEXITSTATUS(raw_status);
  if (WIFSIGNALED(raw_status)) return 128 + WTERMSIG(raw_status);
  return -1;
}

chr::steady_clock::time_point deadline_after(chr::nanoseconds limit) {
  const auto now = chr::steady_clock::now();
  if (limit <= chr::nanoseconds::zero()) return now;
  if (limit > chr::steady_clock::time_point::max() - now) return now;
  return now + chr::duration_cast<chr::steady_clock::duration>(limit);
}

}  // namespace

void read_child_output(UniqueFd pipe, std::size_t max_bytes, std::promise<AppResult<std::string>> sender) {
  std::string kept;
  kept.reserve(std::min(max_bytes, kChunk));
  char chunk[kChunk];
  AppResult<std::string> result = std::string();
  for (;;) {
    const auto n = ::read(pipe.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = fail(AppError::msg(std::string("command output could not be read: ") + std::strerror(errno)));
      break;
    }
    if (n == 0) {
      result = std::move(kept);
      break;
    }
    const std::size_t room = max_bytes - kept.size();
    kept.append(chunk, std::min(room, static_cast<std::size_t>(n)));
  }
  pipe.reset();
  try {
    sender.set_value(std::move(result));
  } catch (const std::future_error&) {
    // Nobody waits any more.
  }
}

AppResult<CaptureResult> run_command_capture(codex_cli::SpawnOptions command, chr::nanoseconds limit,
                                             std::size_t max_bytes) {
  command.stdin_mode = codex_cli::Stdio::Null;
  command.stdout_mode = codex_cli::Stdio::Pipe;
  command.stderr_mode = codex_cli::Stdio::Null;
  auto child = codex_cli::ChildProcess::spawn(command);
  if (!child) return fail(std::move(child.error()));
  UniqueFd pipe = child->take_stdout();
  if (!pipe) return fail(AppError::msg("command stdout was not captured"));

  std::promise<AppResult<std::string>> sender;
  auto receiver = sender.get_future();
  // The reader ends by itself when the pipe closes, at the latest when the child's
  // group is killed; a grandchild that keeps the pipe open keeps only this thread.
  std::thread(read_child_output, std::move(pipe), max_bytes, std::move(sender)).detach();

  const auto deadline = deadline_after(limit);
  for (;;) {
    if (auto status = child->try_wait()) {
      if (receiver.wait_for(kReaderGrace) != std::future_status::ready) {
        return fail(AppError::msg("command output reader did not finish"));
      }
      auto output = receiver.get();
      if (!output) return fail(std::move(output.error()));
      return CaptureResult(CommandOutput{exit_code_of(*status), std::move(*output)});
    }
    if (chr::steady_clock::now() >= deadline) {
      child->kill_group();
      child->wait();
      return CaptureResult(CommandTimedOut{});
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace larkspan::codex_desktop
