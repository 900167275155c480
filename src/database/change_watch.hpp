// Watching the database for changes to its settings and its request log, waiting longer
// for its write lock, and noting that it refuses writes: the counters the request path's
// in-memory settings and the request log's running totals compare to know when to read
// again, whether another thread waits for the database lock, the longer busy wait of queued
// background writes, and what tells the write queue that a batch was refused (a full disk).
// Called by the proxy's settings snapshot and the write queue; never blocks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace larkspan::database {

class Database;

/// A counter that grows with every row written, through any connection of this
/// process to the same database file, to a table other than the request
/// records (providers, proxy configuration, settings, ...).
using SettingsGeneration = std::shared_ptr<const std::atomic<std::uint64_t>>;
SettingsGeneration settings_generation(const Database& db);
/// The same kind of counter for the rows of `model_pricing` alone.
SettingsGeneration pricing_generation(const Database& db);
/// The same kind of counter for the rows of `proxy_request_logs` alone (inserted, changed or
/// deleted; the rows a REPLACE removes are not counted, the row it inserts is).
SettingsGeneration request_log_generation(const Database& db);

/// The write-ahead log's pages past which a commit on a handle's connection copies the log
/// into the file itself, the lock held (the write queue copies it sooner, outside the lock).
inline constexpr std::int64_t kLogCopyInCommitPages = 32'000;

/// How many pages the write-ahead log of a handle's file held after the last commit on the
/// handle's connection (0 before any, or outside write-ahead mode).
std::int64_t log_pages(const Database& db);

/// Whether a thread waits for the lock of a handle on the same database file right now
/// (a long holder lets it in before it takes the lock again).
bool lock_wanted(const Database& db);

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

/// While alive, notes the first statement run on this thread (through any connection) that
/// failed because the database refuses writes: its disk is full (SQLITE_FULL), it cannot be
/// written (SQLITE_READONLY) or its files fail to be read or written (SQLITE_IOERR). Such a
/// statement stored nothing, and the same write may be stored once the database takes writes
/// again; any other failure (a constraint, a bad statement) is the write's own.
class RefusalWatch {
 public:
  RefusalWatch();
  ~RefusalWatch();
  RefusalWatch(const RefusalWatch&) = delete;
  RefusalWatch& operator=(const RefusalWatch&) = delete;

  /// The engine's message of the first refusal seen (none: no statement was refused).
  const std::optional<std::string>& refusal() const { return refusal_; }

  /// Called by the statement layer with every failure's result code: notes a refusal in the
  /// watch of this thread, when there is one.
  static void note(int result_code, std::string_view message);

 private:
  RefusalWatch* previous_;
  std::optional<std::string> refusal_;
};

}  // namespace larkspan::database
