#include "base/runtime/child_watcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "base/runtime/open_files.hpp"

namespace larkspan::runtime::child_watcher {
namespace {

/// What one message tells the watcher about one pid.
enum class Note : std::uint32_t { Process = 1, Group = 2, Reaped = 3, Released = 4 };

struct Message {
  Note note;
  std::int32_t pid;
};

/// The program's end and the watcher's pid, or none while no watcher runs. Never destroyed: a
/// thread may still start or reap a child while the process exits.
struct Watcher {
  std::mutex mutex;
  UniqueFd channel;
  pid_t pid = -1;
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

/// The most children it holds at once; one beyond is not held (the program ends it itself).
constexpr std::size_t kMostHeld = 8192;

enum class Held : std::uint8_t { None, Process, Group, GroupWithoutLeader };

struct Entry {
  pid_t pid;
  Held held;
};

/// What the watcher holds. Written in the watcher only: it starts as a copy of the program's
/// untouched, empty one.
struct Table {
  Entry entries[kMostHeld];
  std::size_t used;  // entries beyond hold nothing

  Entry* find(pid_t pid) {
    for (std::size_t i = 0; i < used; ++i) {
      if (entries[i].held != Held::None && entries[i].pid == pid) return &entries[i];
    }
    return nullptr;
  }

  void hold(pid_t pid, Held held) {
    Entry* entry = find(pid);
    for (std::size_t i = 0; entry == nullptr && i < used; ++i) {
      if (entries[i].held == Held::None) entry = &entries[i];
    }
    if (entry == nullptr && used < kMostHeld) entry = &entries[used++];
    if (entry != nullptr) *entry = Entry{pid, held};
  }

  void drop(Entry& entry) {
    entry.held = Held::None;
    while (used > 0 && entries[used - 1].held == Held::None) --used;
  }

  void apply(const Message& message) {
    const pid_t pid = message.pid;
    if (pid <= 0) return;
    switch (message.note) {
      case Note::Process:
        hold(pid, Held::Process);
        break;
      case Note::Group:
        hold(pid, Held::Group);
        break;
      case Note::Reaped:
        if (Entry* entry = find(pid)) {
          if (entry->held == Held::Process) {
            drop(*entry);
          } else {
            entry->held = Held::GroupWithoutLeader;
          }
        }
        break;
      case Note::Released:
        if (Entry* entry = find(pid)) drop(*entry);
        break;
    }
  }

  void kill_all() const {
    for (std::size_t i = 0; i < used; ++i) {
      const Entry& entry = entries[i];
      if (entry.held == Held::Group || entry.held == Held::GroupWithoutLeader) ::kill(-entry.pid, SIGKILL);
      // A leader that left its group is ended too, as long as it was not reaped.
      if (entry.held == Held::Process || entry.held == Held::Group) ::kill(entry.pid, SIGKILL);
    }
  }
};

Table watched;

[[noreturn]] void run_watcher(int channel, int program_end) {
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

/// Starts a watcher when none runs (or the one there was has gone); with the lock held.
std::expected<void, int> start_locked(Watcher& state) {
  if (state.channel && !hung_up(state.channel.get())) return {};
  if (state.channel) {
    state.channel.reset();
    while (state.pid > 0 && ::waitpid(state.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    state.pid = -1;
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return std::unexpected(errno);
  UniqueFd program_end(pair[0]);
  UniqueFd watcher_end(pair[1]);

  sigset_t all, caller_mask;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &caller_mask);
  const pid_t pid = ::fork();
  if (pid == 0) run_watcher(watcher_end.get(), program_end.get());
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
  if (pid < 0) return std::unexpected(fork_error);
  state.channel = std::move(program_end);
  state.pid = pid;
  return {};
}

void note(Note what, pid_t pid) {
  if (pid <= 0) return;
  auto& state = watcher();
  std::lock_guard lock(state.mutex);
  if (state.channel) (void)send_message(state.channel.get(), what, pid);
}

}  // namespace

std::expected<UniqueFd, int> channel_for_start() {
  auto& state = watcher();
  std::lock_guard lock(state.mutex);
  if (auto started = start_locked(state); !started) return std::unexpected(started.error());
  const int fd = ::fcntl(state.channel.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

std::expected<void, int> start() {
  auto& state = watcher();
  std::lock_guard lock(state.mutex);
  return start_locked(state);
}

int watch_self(int channel, bool group) noexcept {
  return send_message(channel, group ? Note::Group : Note::Process, ::getpid());
}

void reaped(pid_t pid) { note(Note::Reaped, pid); }

void released(pid_t pid) { note(Note::Released, pid); }

}  // namespace larkspan::runtime::child_watcher
