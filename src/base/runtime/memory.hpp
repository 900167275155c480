// Giving freed memory back to the system after a burst (many streams, a long
// queue of writes): asks the allocator to release its free pages when it holds
// more than a few MiB of them, on the blocking pool and at most once a second.
// Called when such a burst ends; never blocks the caller.
#pragma once

namespace larkspan::runtime {

void return_free_memory();

}  // namespace larkspan::runtime
