// What the child watcher holds: the supervised children and groups to end with the program, and
// the notes that change it. The program keeps one table under its lock and applies every note it
// sends; a watcher starts as a copy of it (forked), so a watcher that replaces one that died holds
// everything still running. Fixed size, async-signal-safe: the watcher process uses it after fork.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace larkspan::runtime::child_watcher {

/// What one message tells the watcher about one pid.
enum class Note : std::uint32_t { Process = 1, Group = 2, Reaped = 3, Released = 4 };

struct Message {
  Note note;
  std::int32_t pid;
};

/// The most children held at once; one beyond is not held.
inline constexpr std::size_t kMostHeld = 8192;

enum class Held : std::uint8_t { None, Process, Group, GroupWithoutLeader };

struct Entry {
  pid_t pid;
  Held held;
};

struct Table {
  Entry entries[kMostHeld];
  std::size_t used = 0;  // entries beyond hold nothing

  Entry* find(pid_t pid) noexcept {
    for (std::size_t i = 0; i < used; ++i) {
      if (entries[i].held != Held::None && entries[i].pid == pid) return &entries[i];
    }
    return nullptr;
  }

  /// How many children and groups it holds.
  std::size_t count() const noexcept {
    std::size_t n = 0;
    for (std::size_t i = 0; i < used; ++i) n += entries[i].held != Held::None ? 1 : 0;
    return n;
  }

  void hold(pid_t pid, Held held) noexcept {
    Entry* entry = find(pid);
    for (std::size_t i = 0; entry == nullptr && i < used; ++i) {
      if (entries[i].held == Held::None) entry = &entries[i];
    }
    if (entry == nullptr && used < kMostHeld) entry = &entries[used++];
    if (entry != nullptr) *entry = Entry{pid, held};
  }

  void drop(Entry& entry) noexcept {
    entry.held = Held::None;
    while (used > 0 && entries[used - 1].held == Held::None) --used;
  }

  void apply(const Message& message) noexcept {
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

  void kill_all() const noexcept {
    for (std::size_t i = 0; i < used; ++i) {
      const Entry& entry = entries[i];
      if (entry.held == Held::Group || entry.held == Held::GroupWithoutLeader) ::kill(-entry.pid, SIGKILL);
      // A leader that left its group is ended too, as long as it was not reaped.
      if (entry.held == Held::Process || entry.held == Held::Group) ::kill(entry.pid, SIGKILL);
    }
  }
};

}  // namespace larkspan::runtime::child_watcher
