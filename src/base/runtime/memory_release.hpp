// Gives memory freed after a burst (many connections, large or decompressed bodies) back to
// the system: the allocator keeps freed pages in its arenas otherwise, and the process stays
// at its peak. Called by the proxy server whenever a connection ends, by the relay whenever
// a streamed reply starts (the request's buffers are freed by then) and by the command table
// when a command's work is over (a takeover over a large config.toml frees hundreds of MiB on
// a blocking-pool thread, whose arena would keep them); the check and the trim run on the
// blocking pool, at most one every 20 ms, never on a network thread.
#pragma once

#include <cstddef>

namespace larkspan::memory_release {

/// Free memory the allocator holds beyond which a check gives it back.
inline constexpr std::size_t kHeldFreeBytesLimit = 16 * 1024 * 1024;

/// Schedules a check (at most one every 20 ms; other calls return at once, and the last call
/// of an interval is followed by one more check when it is over): when the allocator holds
/// more than `kHeldFreeBytesLimit` of free memory, it is given back.
void release_soon();

/// The check on the calling thread; true when memory was given back. A check reads the
/// resident size and walks the allocator's arenas only when it grew by a few MiB since the
/// last walk or that walk is a second old; a check that does not walk leaves one more check
/// for that second's end. A walk finds nothing to give back while neither the free nor the
/// resident memory grew by a few MiB since the last one that gave memory back (the allocator
/// still counts what was given back as free).
bool release_now();

/// Gives back at once all the free memory the allocator holds, in every thread's arena: for the
/// thread that has just freed what one piece of work over a large file built (tens or hundreds
/// of MiB), which the checks above would find only after the command, and which no other
/// thread's allocations reuse meanwhile. Costs a walk of the arenas: not for small work.
void release_after_large_work();

/// Sets the allocator so that a free does not give memory back by itself below the limit
/// above, and blocks up to a few MiB come from its arenas instead of a mapping of their own:
/// with many threads, every page given back or unmapped interrupts all cores, and the
/// proxy frees a request's buffers on every request. Freed memory stays for reuse until a
/// check gives it back. Called once when the runtime starts.
void keep_freed_memory_for_reuse();

}  // namespace larkspan::memory_release
