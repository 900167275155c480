// Gives memory freed after a burst (many connections, large bodies) back to the system: the
// allocator keeps freed pages in its arenas otherwise, and the process stays at its peak.
// Called by the proxy server; runs the trim on the blocking pool, never on a network thread.
#pragma once

namespace larkspan::memory_release {

/// Schedules one trim of the allocator's free memory; calls while one is pending are merged.
void release_soon();

/// Trims now on the calling thread (the blocking pool's task; tests).
void release_now();

}  // namespace larkspan::memory_release
