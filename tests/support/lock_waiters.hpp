// Whether a thread of this test process waits for a given mutex, as the kernel shows it: for tests
// that make two parties meet at a lock with real threads, and go on once the second one waits.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

namespace larkspan::testing {

/// Whether a thread of this process waits for `mutex` now (a futex wait on its word).
bool someone_waits_for(const std::mutex& mutex);

/// Waits until `done` holds or a thread waits for `mutex`; false when neither came within
/// `limit` (generous: the other party only has to reach the lock, on a machine that may be loaded).
bool wait_for_done_or_waiting(const std::function<bool()>& done, const std::mutex& mutex,
                              std::chrono::milliseconds limit = std::chrono::seconds(120));

}  // namespace larkspan::testing
