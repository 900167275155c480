// Giving freed memory back to the system after a burst (many streams, a long
// queue of writes): once the burst is over, asks the allocator to release its
// free pages when it holds more than a few MiB of them, on the blocking pool.
// Called when such a burst ends; never blocks the caller.
#pragma once

namespace larkspan::runtime {

/// The calls of a burst's end keep coming while the load goes on (a write queue under steady
/// load empties many times a second); the check runs once they stopped for a quiet second,
/// so memory the next requests would take again at once is not given back and faulted in anew.
void return_free_memory();

}  // namespace larkspan::runtime
