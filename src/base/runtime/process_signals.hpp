// The process's own handling of SIGPIPE: ignored for the whole program from the first line of
// the process entry (a child or peer that stops reading is a write error, never the end of the
// program), and given back to child programs as the program found it. And the exit signals
// (SIGTERM, SIGINT, SIGHUP), held from the first line of the process entry until the program's
// exit handler exists, so that one that comes in the first moments waits for the handler and runs
// the exit clean-up instead of ending the program on the spot. Called by the process entry and
// the child launcher.
#pragma once

#include <signal.h>

namespace larkspan::runtime {

/// Ignores SIGPIPE in the whole process and keeps what it was before. Call before any thread
/// starts, so no thread can be left with another disposition or mask.
void ignore_broken_pipe_signal();

/// SIGPIPE back to what the process had before `ignore_broken_pipe_signal` (the default unless
/// the program's own parent ignored it). For a child between fork and exec: async-signal-safe.
void restore_starting_broken_pipe_signal() noexcept;

/// Blocks SIGTERM, SIGINT and SIGHUP on the calling thread (at the first line of the process
/// entry: the whole process, and every thread started later inherits the block) and keeps which
/// of them were blocked before. A signal sent meanwhile stays pending.
void hold_exit_signals();

/// Unblocks the exit signals on the calling thread, once their handler exists: a signal held
/// until now is delivered at once. The thread must live as long as the handler (the main thread).
/// Whether they were held (SIGTERM blocked) before.
bool release_exit_signals();

/// Before the program execs itself (the update's restart): keeps the exit signals held on the
/// calling thread across the exec and tells the new image, through the environment, which of
/// them were held when the program was first started. So one sent while the new image loads
/// waits for its handler, and its children still get them as the program was started with them.
void hold_exit_signals_across_exec();

/// The exit signals in `mask` as the program was started with them (held ones unblocked): for a
/// child between fork and exec, whose mask is its starting thread's. Async-signal-safe.
void give_back_starting_exit_signals(sigset_t& mask) noexcept;

}  // namespace larkspan::runtime
