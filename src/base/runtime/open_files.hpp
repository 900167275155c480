// The process's limit on open files: raised once at start-up to what the system allows, and
// read by the proxy server to size its cap on open connections. Called by the process entry
// and the proxy server; it never lowers a limit.
#pragma once

#include <cstdint>

namespace larkspan::runtime {

/// Raises the soft limit on open files to the hard limit (each proxied stream holds two
/// sockets, and the usual soft limit of 1,024 would stop the proxy near 500 streams).
/// Returns the soft limit in force afterwards.
std::uint64_t raise_open_file_limit();

/// The soft limit on open files in force (a very large number when there is none).
std::uint64_t open_file_limit();

}  // namespace larkspan::runtime
