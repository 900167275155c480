// The process's limit on open files: raised once at start-up to what the system allows, read
// by the proxy server to size its cap on open connections, and given back to child programs
// as it was. Called by the process entry, the proxy server and the child launcher; it never
// lowers the program's own limit.
#pragma once

#include <cstdint>

namespace larkspan::runtime {

/// Raises the soft limit on open files to the hard limit (each proxied stream holds two
/// sockets, and the usual soft limit of 1,024 would stop the proxy near 500 streams).
/// Returns the soft limit in force afterwards.
std::uint64_t raise_open_file_limit();

/// The soft limit on open files in force (a very large number when there is none).
std::uint64_t open_file_limit();

/// Puts back the soft limit the process had before `raise_open_file_limit` raised it (the
/// hard limit stays); nothing when it was never raised. For a child between fork and exec
/// (programs that use select() fail on descriptors above 1,024) and for a restart just
/// before the exec: async-signal-safe.
void restore_starting_open_file_limit() noexcept;

/// Closes every descriptor from `first` up but `keep`, for a freshly forked process that must
/// hold only what it was given; async-signal-safe (one close at a time where the kernel has
/// no close_range).
void close_descriptors_but(int first, int keep) noexcept;

}  // namespace larkspan::runtime
