/*
 * Starts child processes through runtime::start_child and tracks each until its exit status is
 * collected and its process group is let go. The status is stored once under the mutex, and later
 * waits answer from it. The pid stays set after the reaping, because the destructor still signals
 * the group by it, unless forget_reaped was called first. runtime::child_reaped and
 * runtime::child_released report these two steps to the runtime. The write helpers at the end turn
 * a vanished reader into an error return instead of a signal.
 */
#include "codex/cli/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <map>
#include <system_error>
#include <thread>

#include "base/runtime/child_start.hpp"

extern char** environ;

namespace larkspan::codex_cli {

namespace {

std::string os_text(int err) { return std::system_category().message(err); }

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  // Setting close-on-exec in the same call leaves no moment in which a child started by another
  // thread could inherit these ends. A stray copy of a write end would keep the reader from seeing
  // end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

/// The inherited environment with the given entries set (later entries win).
std::vector<std::string> build_environment(const EnvList& changes) {
  // The names keep the order of first appearance while the map holds the latest value: A=1, B=2
  // with the change A=3 gives A=3, B=2.
  std::vector<std::string> names;
  std::map<std::string, std::string> values;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(text.substr(0, eq));
    if (!values.contains(name)) names.push_back(name);
    values[name] = std::string(text.substr(eq + 1));
  }
  for (const auto& [name, value] : changes) {
    if (!values.contains(name)) names.push_back(name);
    values[name] = value;
  }
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& name : names) out.push_back(name + "=" + values[name]);
  return out;
}

}  // namespace

AppResult<ChildProcess> ChildProcess::spawn(const SpawnOptions& options) {
  std::error_code ec;
  std::filesystem::path program = options.program;
  // A relative program is resolved against our own folder, not the child's.
  if (program.has_parent_path() && program.is_relative()) {
    program = std::filesystem::absolute(program, ec);
    if (ec) program = options.program;
  }

  std::optional<Pipe> in, out, err;
  // Returns 0 or the errno value; on an early return the pipes already opened close with their
  // optionals.
  auto open_pipe = [](std::optional<Pipe>& slot) -> int {
    auto made = make_pipe();
    if (!made) return made.error();
    slot = std::move(*made);
    return 0;
  };
  if (options.stdin_mode == Stdio::Pipe) {
    if (int e = open_pipe(in)) return fail(AppError::msg(os_text(e)));
  }
  if (options.stdout_mode == Stdio::Pipe) {
    if (int e = open_pipe(out)) return fail(AppError::msg(os_text(e)));
  }
  if (options.stderr_mode == Stdio::Pipe) {
    if (int e = open_pipe(err)) return fail(AppError::msg(os_text(e)));
  }

  runtime::ChildStart start;
  start.program = program.string();
  start.argv.reserve(options.args.size() + 1);
  start.argv.push_back(start.program);
  for (const auto& a : options.args) start.argv.push_back(a);
  start.environment = build_environment(options.env);
  // The child gets the read end of its input and the write ends of its outputs.
  start.streams = {in ? in->read.get() : runtime::kNullDevice, out ? out->write.get() : runtime::kNullDevice,
                   err ? err->write.get() : runtime::kNullDevice};
  if (options.working_dir) start.working_dir = options.working_dir->string();
  start.new_process_group = true;
  start.default_signals = true;

  auto pid = runtime::start_child(start);
  if (!pid) return fail(AppError::msg(os_text(pid.error())));

  ChildProcess child;
  child.pid_ = *pid;
  // Only our ends move into the object. The child's ends close when the locals go out of scope; if
  // this process kept the write end of stdout, reading it would never reach end of file.
  if (in) child.stdin_ = std::move(in->write);
  if (out) child.stdout_ = std::move(out->read);
  if (err) child.stderr_ = std::move(err->read);
  return child;
}

// A mutex cannot be moved, so the new object has its own. The source is left with pid -1, which
// makes its destructor return at once instead of killing the child now owned here.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {
  std::lock_guard lock(other.mutex_);
  status_ = std::exchange(other.status_, std::nullopt);
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  stdin_.reset();
  if (!reaped()) {
    // The kill must come first: wait blocks without a limit, and a child that is still running
    // might never exit by itself.
    kill_group();
    wait();
  } else {
    // The leader is gone; a native program it started may still hold the group.
    ::kill(-pid_, SIGKILL);
  }
  // Signalled for the last time: the group is no longer ended with the program either.
  runtime::child_released(pid_);
}

bool ChildProcess::reaped() const {
  std::lock_guard lock(mutex_);
  return status_.has_value();
}

bool ChildProcess::forget_reaped() {
  pid_t forgotten = -1;
  {
    std::lock_guard lock(mutex_);
    if (!status_) return false;
    // The status stays stored, so try_wait and wait still return it although the pid is gone.
    forgotten = std::exchange(pid_, -1);
  }
  runtime::child_released(forgotten);
  return true;
}

std::optional<int> ChildProcess::try_wait() {
  std::optional<int> collected;
  pid_t pid = -1;
  {
    std::lock_guard lock(mutex_);
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    pid = pid_;
    int status = 0;
    // The mutex is held across this call, which is harmless to other callers because WNOHANG
    // returns at once. A result of 0 means the child is still running and leaves the status empty.
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
    } else if (r < 0 && errno == ECHILD) {
      status_ = -1;  // reaped elsewhere; nothing more to wait for
    }
    collected = status_;
  }
  // Reached with a status only by the call that collected it; later calls return the stored one
  // above. The runtime is called after the mutex is released.
  if (collected) runtime::child_reaped(pid);
  return collected;
}

std::optional<int> ChildProcess::wait_until(std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono_literals;
  auto pause = 1ms;
  for (;;) {
    // The status is checked before the clock, so a deadline already past still gets one look at
    // the child.
    if (auto s = try_wait()) return s;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    // The pauses run 1, 2, 4, 8, 16 and then 20 ms, so a quick exit is noticed early and a long
    // wait costs little. The time left caps each pause.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  return wait_until(std::chrono::steady_clock::now() + limit);
}

int ChildProcess::wait() {
  {
    std::lock_guard lock(mutex_);
    if (status_) return *status_;
    if (pid_ <= 0) return -1;  // no child: a wait for any child would reap one of another owner
  }
  int status = 0;
  pid_t r;
  do {
    // Blocks without the mutex, so reaped and try_wait stay usable from other threads meanwhile.
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  int collected = 0;
  {
    std::lock_guard lock(mutex_);
    // A try_wait on another thread may have collected the child during the blocking call, which
    // then fails here; its stored status must not be replaced by -1.
    if (!status_) status_ = (r == pid_) ? status : -1;
    collected = *status_;
  }
  runtime::child_reaped(pid_);
  return collected;
}

void ChildProcess::kill_group() {
  if (pid_ <= 0) return;
  // A negative pid addresses the whole group. If that fails and the child is not yet reaped, the
  // child alone is signalled; the check keeps the signal from a pid that may have been reused.
  if (::kill(-pid_, SIGKILL) != 0 && !reaped()) ::kill(pid_, SIGKILL);
}

bool exited_successfully(int raw_status) {
  // The stored -1 for an unknown status is refused first. On Linux, exit code 1 has the raw status
  // 256 and death by SIGKILL has 9, so both give false.
  return raw_status >= 0 && WIFEXITED(raw_status) && WEXITSTATUS(raw_status) == 0;
}

namespace {

/// Blocks SIGPIPE on this thread while it lives, so that a write to a closed pipe is an
/// error, not a signal; a SIGPIPE the writes raised is consumed before it unblocks.
class PipeSignalBlock {
 public:
  PipeSignalBlock() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_set_);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was pending before the first write is not ours, and the destructor must leave
    // it for its owner.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~PipeSignalBlock() {
    const int error = errno;  // what the caller reads of the last write
    if (broke_ && !was_pending_) {
      const timespec zero{0, 0};
      // The zero timeout makes this a poll, so it cannot hang when no signal is pending. It has to
      // run before the old mask returns, or the signal would be delivered then.
      while (sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_set_, nullptr);
    errno = error;
  }
  PipeSignalBlock(const PipeSignalBlock&) = delete;
  PipeSignalBlock& operator=(const PipeSignalBlock&) = delete;

  /// One write; an EPIPE marks the signal it raised for consumption.
  ssize_t write(int fd, std::string_view data) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EPIPE) broke_ = true;
    return n;
  }

 private:
  sigset_t pipe_set_{};
  sigset_t old_set_{};
  bool was_pending_ = false;
  bool broke_ = false;
};

}  // namespace

ssize_t write_without_sigpipe(int fd, std::string_view data) {
  PipeSignalBlock block;
  return block.write(fd, data);
}

bool write_all(int fd, std::string_view data, const std::atomic<bool>* cancel) {
  // One block spans the whole loop, so the signal mask changes once and not for every partial
  // write.
  PipeSignalBlock block;
  while (!data.empty()) {
    const ssize_t n = block.write(fd, data);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The flag is read only when the descriptor has no room; the 100 ms limit on the poll
        // bounds how long a cancel can go unnoticed.
        if (cancel != nullptr && cancel->load()) return false;
        pollfd pfd{fd, POLLOUT, 0};
        ::poll(&pfd, 1, 100);
        continue;
      }
      // Part of the data may already have been written at this point.
      return false;
    }
    // A write may take fewer bytes than offered; the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace larkspan::codex_cli
