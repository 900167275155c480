// The child watcher: a small process forked once that ends the program's supervised children
// when the program ends, however it ends (a kill -9 and a crash included). It holds one end of a
// socket pair whose other end only the program holds (close-on-exec, and a child closes it before
// its exec); a supervised child tells it its own pid before it runs its program, the program
// tells it when the child is reaped and let go of. When its end reads the end of the stream, the
// program is gone: it kills (SIGKILL) every group and process it still holds, then exits. Its
// table has a fixed size; it makes async-signal-safe calls only (it is forked from a process
// with threads). The watcher can die too: a keeper thread of the program sees its end of the
// channel hang up, reaps it, logs a warning and starts a new one (paced when they keep dying)
// that holds everything the program still supervises. Used by the child launcher alone.
#pragma once

#include <sys/types.h>

#include <expected>

#include "base/support/unique_fd.hpp"

namespace larkspan::runtime::child_watcher {

/// A descriptor of the program's end for one child about to start (above the standard
/// streams, close-on-exec), the watcher started first when none runs; the errno when it
/// cannot be started.
std::expected<UniqueFd, int> channel_for_start();

/// Starts the watcher when none runs.
std::expected<void, int> start();

/// In the child between fork and exec, after its process group is set: tells the watcher the
/// child's pid, to be killed alone or (`group`) with its group. 0 or the errno.
int watch_self(int channel, bool group) noexcept;

/// From the program, once a supervised child is forked: it is held (alone or with its group) by
/// every watcher that takes over from now on. The child tells the running watcher itself.
void started(pid_t pid, bool group);
/// From the program: the child was reaped (its group stays held while it leads one).
void reaped(pid_t pid);
/// From the program: the child is let go of.
void released(pid_t pid);

}  // namespace larkspan::runtime::child_watcher
