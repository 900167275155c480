// Watching the database for changes to its settings, and waiting longer for its
// write lock: the counter the request path's in-memory settings compare to know
// when to read again, and the longer busy wait of queued background writes.
// Called by the proxy's settings snapshot and the write queue; never blocks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace larkspan::database {

class Database;

/// A counter that grows with every row written, through any connection of this
/// process to the same database file, to a table other than the request
/// records (providers, proxy configuration, settings, ...).
using SettingsGeneration = std::shared_ptr<const std::atomic<std::uint64_t>>;
SettingsGeneration settings_generation(const Database& db);
/// The same kind of counter for the rows of `model_pricing` alone.
SettingsGeneration pricing_generation(const Database& db);

/// While alive, every connection used on this thread waits up to `milliseconds`
/// for another connection's lock instead of its usual busy wait.
class LongerBusyWait {
 public:
  explicit LongerBusyWait(int milliseconds);
  ~LongerBusyWait();
  LongerBusyWait(const LongerBusyWait&) = delete;
  LongerBusyWait& operator=(const LongerBusyWait&) = delete;

 private:
  int previous_;
};

}  // namespace larkspan::database
