// A child process in its own process group, with optional pipes for its standard
// streams. Dropping a child that is still running kills its whole group and reaps it,
// so no Codex launcher (or the native program it started) outlives the caller.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/support/app_error.hpp"
#include "base/support/unique_fd.hpp"

namespace larkspan::codex_cli {

/// An owned file descriptor; closed when dropped.
using UniqueFd = larkspan::UniqueFd;

/// What a child's standard stream is connected to.
enum class Stdio { Null, Pipe };

/// Environment changes applied on top of the inherited environment, in order.
using EnvList = std::vector<std::pair<std::string, std::string>>;

/// How to start one child.
struct SpawnOptions {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> working_dir;
  EnvList env;
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Pipe;
  Stdio stderr_mode = Stdio::Null;
};

/// One running (or finished, not yet dropped) child process and its process group.
class ChildProcess {
 public:
  /// Starts the child as the leader of a new process group. Failure: the operating
  /// system's error text.
  static AppResult<ChildProcess> spawn(const SpawnOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  /// Kills the group when the child has not been reaped yet, then reaps it.
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  /// The pipes (empty when the stream was not a pipe or was taken already).
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  /// The raw exit status once reaped; reaps without blocking when it has exited.
  std::optional<int> try_wait();
  /// Waits at most `limit` for the exit; the raw status when it exited.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  /// Waits until `deadline` for the exit.
  std::optional<int> wait_until(std::chrono::steady_clock::time_point deadline);
  /// Blocks until the child has exited; returns the raw status.
  int wait();
  /// Sends SIGKILL to the whole process group; failures are ignored.
  void kill_group();
  /// True once the exit status has been collected.
  bool reaped() const;
  /// Once reaped: lets go of the pid, so that the destructor signals nothing (the group id
  /// of a reaped leader may by now belong to an unrelated program). False when not reaped.
  bool forget_reaped();

 private:
  ChildProcess() = default;

  pid_t pid_ = -1;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  mutable std::mutex mutex_;
  std::optional<int> status_;
};

/// True when the raw wait status means "exited with code 0".
bool exited_successfully(int raw_status);

/// One write(2) of `data` that raises no SIGPIPE in this process: a reader that went away
/// is the error EPIPE. Returns what write(2) returns, with errno set.
ssize_t write_without_sigpipe(int fd, std::string_view data);

/// Writes all of `data` to the descriptor without raising SIGPIPE in this process.
/// False on any failure (the reader went away included). On a non-blocking descriptor
/// it waits for room, and gives up once `cancel` (when given) becomes true.
bool write_all(int fd, std::string_view data, const std::atomic<bool>* cancel = nullptr);

}  // namespace larkspan::codex_cli
