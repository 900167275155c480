// The heap a benchmark program holds, counted by its own operator new/delete (link
// counted_heap.cpp into the program): what is held now and the most held at once.
#pragma once

#include <cstddef>

namespace larkspan::bench {

/// The bytes every operator new of this program not yet deleted holds.
std::size_t heap_held();
/// Starts the peak afresh from what is held now, and returns that.
std::size_t restart_heap_peak();
/// The most the heap held at once since the last restart.
std::size_t heap_peak();

}  // namespace larkspan::bench
