// The process's own handling of SIGPIPE: ignored for the whole program from the first line of
// the process entry (a child or peer that stops reading is a write error, never the end of the
// program), and given back to child programs as the program found it. Called by the process
// entry and the child launcher; it never changes another signal.
#pragma once

namespace larkspan::runtime {

/// Ignores SIGPIPE in the whole process and keeps what it was before. Call before any thread
/// starts, so no thread can be left with another disposition or mask.
void ignore_broken_pipe_signal();

/// SIGPIPE back to what the process had before `ignore_broken_pipe_signal` (the default unless
/// the program's own parent ignored it). For a child between fork and exec: async-signal-safe.
void restore_starting_broken_pipe_signal() noexcept;

}  // namespace larkspan::runtime
