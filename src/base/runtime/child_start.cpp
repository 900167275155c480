#include "base/runtime/child_start.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "base/runtime/child_watcher.hpp"
#include "base/runtime/open_files.hpp"
#include "base/runtime/process_signals.hpp"
#include "base/support/unique_fd.hpp"

extern char** environ;

namespace larkspan::runtime {
namespace {

/// The paths to try in order: the program itself, or the name in each folder of PATH (an
/// empty entry is the current folder) when it is searched for.
std::vector<std::string> program_candidates(const ChildStart& start) {
  if (!start.search_path || start.program.find('/') != std::string::npos) return {start.program};
  if (start.program.empty()) return {};
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr && *path != '\0' ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (;;) {
    const auto colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    out.push_back(folder.empty() ? start.program : std::string(folder) + "/" + start.program);
    if (colon == std::string_view::npos) break;
    folders.remove_prefix(colon + 1);
  }
  return out;
}

std::vector<char*> pointers_to(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

/// The descriptor moved above the standard streams, so the child's redirections never
/// land on it.
UniqueFd above_standard_streams(int fd) {
  if (fd > STDERR_FILENO) return UniqueFd(fd);
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return UniqueFd(moved);
}

bool is_defaulted_signal(int sig) {
  return sig == SIGPIPE || sig == SIGINT || sig == SIGTERM || sig == SIGHUP;
}

/// Everything the child runs between fork and exec: system calls only, no allocation.
/// A failure is written to `report` as its errno before the child exits. A supervised child
/// tells the watcher through `watch` (none: -1) once its group is set, before it runs anything.
[[noreturn]] void become_child(const ChildStart& start, const std::vector<std::string>& programs,
                               char* const* argv, char* const* envp, int report, int watch,
                               const sigset_t& caller_mask) {
  const auto fail = [report](int error) {
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
  };
  // No handler of this process may run in the child: handled signals go back to their
  // defaults (exec would do that anyway), and the chosen ones too.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    const bool handled = (current.sa_flags & SA_SIGINFO) != 0 ||
                         (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
    if (!handled && !(start.default_signals && is_defaulted_signal(sig))) continue;
    struct sigaction by_default {};
    by_default.sa_handler = SIG_DFL;
    sigemptyset(&by_default.sa_mask);
    ::sigaction(sig, &by_default, nullptr);
  }
  // This program ignores SIGPIPE; the child gets what the program itself was started with.
  if (!start.default_signals) restore_starting_broken_pipe_signal();
  if (start.new_process_group && ::setpgid(0, 0) != 0) fail(errno);
  if (watch >= 0) {
    if (const int error = child_watcher::watch_self(watch, start.new_process_group); error != 0) fail(error);
  }
  for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target) {
    const int source = start.streams[static_cast<std::size_t>(target)];
    if (source == kInheritStream) continue;
    if (source == kNullDevice) {
      const int fd = ::open("/dev/null", target == STDIN_FILENO ? O_RDONLY : O_WRONLY);
      if (fd < 0) fail(errno);
      if (fd != target) {
        if (::dup2(fd, target) < 0) fail(errno);
        ::close(fd);
      }
    } else if (source == target) {
      if (::fcntl(target, F_SETFD, 0) != 0) fail(errno);  // kept open across the exec
    } else if (::dup2(source, target) < 0) {
      fail(errno);
    }
  }
  // A child holds only what it was given; the start report closes itself at the exec.
  close_descriptors_but(STDERR_FILENO + 1, report);
  if (start.working_dir && ::chdir(start.working_dir->c_str()) != 0) fail(errno);
  restore_starting_open_file_limit();
  // The caller's mask, with the exit signals as the program was started with them: a thread
  // started while the program held them (before its exit handler existed) still holds them.
  sigset_t mask = caller_mask;
  if (start.default_signals) {
    sigemptyset(&mask);
  } else {
    give_back_starting_exit_signals(mask);
  }
  ::sigprocmask(SIG_SETMASK, &mask, nullptr);

  // As a PATH search does: a folder without the program is skipped, and a program found
  // but not executable is reported when nothing else runs.
  int error = ENOENT;
  bool denied = false;
  for (const auto& program : programs) {
    ::execve(program.c_str(), argv, envp);
    error = errno;
    if (error == EACCES) {
      denied = true;
    } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV &&
               error != ETIMEDOUT) {
      fail(error);
    }
  }
  fail(denied ? EACCES : error);
  ::_exit(127);
}

}  // namespace

std::expected<pid_t, int> start_child(const ChildStart& start) {
  // Everything the child reads is made here: after fork it must not allocate.
  const std::vector<std::string> programs = program_candidates(start);
  const std::vector<char*> argv = pointers_to(start.argv);
  std::vector<char*> own_environment;
  if (start.environment) own_environment = pointers_to(*start.environment);
  char* const* envp = start.environment ? own_environment.data() : environ;

  // A supervised child tells the watcher about itself through its own copy of the program's end.
  UniqueFd watch;
  if (!start.outlives_program) {
    auto channel = child_watcher::channel_for_start();
    if (!channel) return std::unexpected(channel.error());
    watch = std::move(*channel);
  }

  // The child reports a failed start through this pipe; its exec closes it.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  UniqueFd report_read = above_standard_streams(fds[0]);
  UniqueFd report_write = above_standard_streams(fds[1]);
  if (!report_read || !report_write) return std::unexpected(EMFILE);

  sigset_t all, caller_mask;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &caller_mask);
  const pid_t pid = ::fork();
  if (pid == 0) {
    become_child(start, programs, argv.data(), envp, report_write.get(), watch.get(), caller_mask);
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
  if (pid < 0) return std::unexpected(fork_error);
  // Held by a watcher that takes over from the one the child told.
  if (!start.outlives_program) child_watcher::started(pid, start.new_process_group);

  watch.reset();
  report_write.reset();
  int child_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report_read.get(), &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof child_error)) return pid;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (!start.outlives_program) child_released(pid);
  return std::unexpected(child_error);
}

std::expected<void, int> start_child_watcher() { return child_watcher::start(); }

void child_reaped(pid_t pid) { child_watcher::reaped(pid); }

void child_released(pid_t pid) { child_watcher::released(pid); }

}  // namespace larkspan::runtime
