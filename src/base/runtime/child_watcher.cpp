#include "base/runtime/child_watcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "base/runtime/child_watcher_pace.hpp"
#include "base/runtime/child_watcher_table.hpp"
#include "base/runtime/open_files.hpp"

namespace larkspan::runtime::child_watcher {
namespace {

/// The program's end and the watcher's pid, or none while no watcher runs, with what every
/// watcher must hold. Never destroyed: a thread may still start or reap a child while the
/// process exits.
struct Watcher {
  std::mutex mutex;
  UniqueFd channel;
  pid_t pid = -1;
  std::uint64_t generation = 0;  // watchers started so far
  bool kept = false;             // the keeper thread runs
  RestartPace pace;
  /// What the program supervises; a watcher starts as a copy of it.
  Table held;
};

Watcher& watcher() {
  static auto* const state = new Watcher;
  return *state;
}

/// One send of a message; no SIGPIPE when the watcher is gone. 0 or the errno.
int send_message(int channel, Note note, pid_t pid) noexcept {
  const Message message{note, static_cast<std::int32_t>(pid)};
  for (;;) {
    if (::send(channel, &message, sizeof message, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof message))
      return 0;
    if (errno != EINTR) return errno;
  }
}

// ---- The watcher process: system calls only from here to its exit. ----

[[noreturn]] void run_watcher(int channel, int program_end, Table& watched) {
  // A group of its own: a terminal's Ctrl-C and job control reach the program, not its watcher.
  ::setpgid(0, 0);
  // None of the program's handlers runs here; nothing is blocked.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL) continue;
    struct sigaction by_default {};
    by_default.sa_handler = SIG_DFL;
    sigemptyset(&by_default.sa_mask);
    ::sigaction(sig, &by_default, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Nothing of the program stays open here (its sockets, its standard streams, above all its end
  // of this channel, which would keep the channel from ever ending).
  ::close(program_end);
  close_descriptors_but(0, channel);

  for (;;) {
    Message message{};
    const ssize_t got = ::recv(channel, &message, sizeof message, 0);
    if (got == static_cast<ssize_t>(sizeof message)) {
      watched.apply(message);
      continue;
    }
    if (got > 0) continue;
    if (got < 0 && (errno == EINTR || errno == ENOMEM || errno == ENOBUFS)) continue;
    break;  // the end of the stream: every holder of the program's end is gone
  }
  watched.kill_all();
  ::_exit(0);
}

// ---- The program's side. ----

bool hung_up(int channel) {
  pollfd fd{channel, 0, 0};
  return ::poll(&fd, 1, 0) > 0 && (fd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

/// A watcher that ended and what was done about it, logged once the lock is let go.
struct Replacement {
  pid_t pid = -1;
  pid_t successor = -1;       // the new one's, once it runs
  std::optional<int> status;  // none: it could not be reaped
  std::size_t held = 0;
  std::chrono::seconds pause{0};  // before a new one starts
  int start_error = 0;            // the new one's, when it could not start
};

std::string how_it_ended(const std::optional<int>& status) {
  if (!status) return "not reaped";
  if (WIFSIGNALED(*status)) return "killed by signal " + std::to_string(WTERMSIG(*status));
  if (WIFEXITED(*status)) return "exit code " + std::to_string(WEXITSTATUS(*status));
  return "status " + std::to_string(*status);
}

void tell(const Replacement& r) {
  const std::string how = how_it_ended(r.status);
  if (r.start_error != 0) {
    spdlog::warn(
        "child watcher (pid {}) ended ({}) and a new one could not start ({}): {} supervised children do "
        "not end with the program until one does{}",
        r.pid, how, std::strerror(r.start_error), r.held,
        r.pause.count() > 0 ? " (tried again in " + std::to_string(r.pause.count()) + " s)" : std::string());
  } else if (r.pause.count() > 0) {
    spdlog::warn(
        "child watcher (pid {}) ended ({}) soon after its start, again: a new one takes over {} "
        "supervised children in {} s",
        r.pid, how, r.held, r.pause.count());
  } else {
    spdlog::warn("child watcher (pid {}) ended ({}): a new one (pid {}) takes over {} supervised children",
                 r.pid, how, r.successor, r.held);
  }
}

/// Reaps the watcher whose end hung up and forgets it; with the lock held.
Replacement end_locked(Watcher& state) {
  Replacement out;
  out.pid = state.pid;
  out.held = state.held.count();
  state.channel.reset();
  int status = 0;
  pid_t got = -1;
  do {
    got = ::waitpid(state.pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got == state.pid) out.status = status;
  state.pid = -1;
  return out;
}

[[noreturn]] void keep_watchers(Watcher& state);

/// Starts the keeper thread once, with every signal blocked (the program's handlers run
/// elsewhere); with the lock held. A keeper that cannot start is tried again at the next start.
void start_keeper_locked(Watcher& state) {
  if (state.kept) return;
  sigset_t all, caller_mask;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &caller_mask);
  try {
    std::thread([&state] { keep_watchers(state); }).detach();
    state.kept = true;
  } catch (const std::system_error& e) {
    spdlog::warn("child watcher keeper not started: {}", e.what());
  }
  ::pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
}

/// Starts a watcher that holds everything the program supervises; with the lock held and none
/// running.
std::expected<void, int> start_locked(Watcher& state) {
  // A start that fails counts as a watcher that ended at once.
  state.pace.started(RestartPace::Clock::now());
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return std::unexpected(errno);
  UniqueFd program_end(pair[0]);
  UniqueFd watcher_end(pair[1]);

  sigset_t all, caller_mask;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &caller_mask);
  const pid_t pid = ::fork();
  if (pid == 0) run_watcher(watcher_end.get(), program_end.get(), state.held);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
  if (pid < 0) return std::unexpected(fork_error);
  state.channel = std::move(program_end);
  state.pid = pid;
  ++state.generation;
  start_keeper_locked(state);
  return {};
}

/// A watcher running (the one there was replaced when it has gone); with the lock held. What
/// became of a watcher that had gone goes to `replaced`.
std::expected<void, int> running_locked(Watcher& state, std::optional<Replacement>& replaced) {
  if (state.channel && !hung_up(state.channel.get())) return {};
  if (state.channel) {
    replaced = end_locked(state);
    (void)state.pace.ended(RestartPace::Clock::now());  // a child waits for it: no pause
  }
  auto started = start_locked(state);
  if (replaced) {
    if (started)
      replaced->successor = state.pid;
    else
      replaced->start_error = started.error();
  }
  return started;
}

/// Waits until the watcher's end of the channel is closed: the watcher has ended.
void wait_for_hang_up(int channel) {
  for (;;) {
    pollfd fd{channel, 0, 0};
    const int ready = ::poll(&fd, 1, -1);
    if (ready > 0 && (fd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return;
    if (ready < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

/// The keeper: a thread of the program for as long as it runs. It waits for the running watcher
/// to end, reaps it, says so and starts the next one, after the pace's pause when they keep
/// ending (a child started meanwhile starts one at once, and the keeper then watches that one).
[[noreturn]] void keep_watchers(Watcher& state) {
  using namespace std::chrono_literals;
  for (;;) {
    UniqueFd end;
    std::uint64_t generation = 0;
    int start_error = 0;
    std::chrono::seconds pause{0};
    {
      std::lock_guard lock(state.mutex);
      if (!state.channel) {
        if (auto started = start_locked(state); !started) {
          start_error = started.error();
          pause = std::max(state.pace.ended(RestartPace::Clock::now()), std::chrono::seconds(1));
        }
      }
      if (state.channel) {
        end = UniqueFd(::fcntl(state.channel.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
        generation = state.generation;
      }
    }
    if (start_error != 0) {
      spdlog::warn("child watcher not started: {}; tried again in {} s", std::strerror(start_error),
                   pause.count());
      std::this_thread::sleep_for(pause);
      continue;
    }
    if (!end) {  // no descriptor to wait on: looked at again in a moment
      std::this_thread::sleep_for(1s);
      continue;
    }
    wait_for_hang_up(end.get());
    end.reset();

    Replacement replaced;
    {
      std::lock_guard lock(state.mutex);
      // A child's start may have replaced it first (and said so).
      if (state.generation != generation || !state.channel) continue;
      replaced = end_locked(state);
      replaced.pause = state.pace.ended(RestartPace::Clock::now());
      if (replaced.pause.count() == 0) {
        if (auto started = start_locked(state); started) {
          replaced.successor = state.pid;
        } else {
          replaced.start_error = started.error();
          replaced.pause = std::max(state.pace.ended(RestartPace::Clock::now()), std::chrono::seconds(1));
        }
      }
    }
    tell(replaced);
    if (replaced.pause.count() > 0) std::this_thread::sleep_for(replaced.pause);
  }
}

/// Applies a note to the program's table and tells the running watcher.
void note(Note what, pid_t pid) {
  if (pid <= 0) return;
  auto& state = watcher();
  std::lock_guard lock(state.mutex);
  state.held.apply(Message{what, static_cast<std::int32_t>(pid)});
  if (state.channel) (void)send_message(state.channel.get(), what, pid);
}

}  // namespace

std::expected<UniqueFd, int> channel_for_start() {
  auto& state = watcher();
  std::optional<Replacement> replaced;
  std::expected<UniqueFd, int> out = std::unexpected(0);
  {
    std::lock_guard lock(state.mutex);
    if (auto running = running_locked(state, replaced); !running) {
      out = std::unexpected(running.error());
    } else if (const int fd = ::fcntl(state.channel.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1); fd < 0) {
      out = std::unexpected(errno);
    } else {
      out = UniqueFd(fd);
    }
  }
  if (replaced) tell(*replaced);
  return out;
}

std::expected<void, int> start() {
  auto& state = watcher();
  std::optional<Replacement> replaced;
  std::expected<void, int> out;
  {
    std::lock_guard lock(state.mutex);
    out = running_locked(state, replaced);
  }
  if (replaced) tell(*replaced);
  return out;
}

int watch_self(int channel, bool group) noexcept {
  return send_message(channel, group ? Note::Group : Note::Process, ::getpid());
}

void started(pid_t pid, bool group) { note(group ? Note::Group : Note::Process, pid); }

void reaped(pid_t pid) { note(Note::Reaped, pid); }

void released(pid_t pid) { note(Note::Released, pid); }

}  // namespace larkspan::runtime::child_watcher
