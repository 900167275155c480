// Execution pins of task routing: the model decided for a task, kept per pin
// key in memory (behind a per-key asynchronous lock, at most 1,024 keys) and in
// the database's key/value settings (at most 1,024 pins), so that follow-up
// requests of a task keep its model across restarts. Database work runs on the
// blocking pool; nothing here blocks a network thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "database/database.hpp"
#include "quorvel/records.hpp"
#include "usage/codex_compat/data_feed.hpp"

namespace larkspan::quorvel {

inline constexpr std::string_view kExecutionPinsKey = "quorvel_execution_pins";
inline constexpr std::size_t kPinLimit = 1024;

struct ExecutionPin {
  std::string task_key;
  ModelSelection selection;

  friend bool operator==(const ExecutionPin&, const ExecutionPin&) = default;
};

/// The stored pins map: pin key -> [pinned at, task key, selection]; none when the
/// text is not a valid pins object (an entry in any other form makes it invalid).
struct StoredPin {
  std::int64_t at = 0;
  ExecutionPin pin;
};
std::optional<std::vector<std::pair<std::string, StoredPin>>> parse_execution_pins(std::string_view text);
std::string write_execution_pins(const std::vector<std::pair<std::string, StoredPin>>& pins);

/// The stored pin of a key, or none; never fails. Blocking.
std::optional<ExecutionPin> load_execution_pin(database::Database& db, std::string_view pin_key);
/// Persists one pin (the oldest evicted beyond 1,024); a failed write is logged. Blocking.
void save_execution_pin(database::Database& db, std::string_view pin_key, const ExecutionPin& pin,
                        std::int64_t now);

/// The per-task lock and the pin it guards.
struct TaskLock {
  enum class Cached { NotLoaded, NoPin, Pin };
  codex_compat::FetchLock lock;
  // Read and written only while `lock` is held.
  Cached cached = Cached::NotLoaded;
  std::optional<ExecutionPin> pin;
};

/// The shared lock of a pin key (the least recently used entry goes beyond 1,024).
std::shared_ptr<TaskLock> task_lock(const std::string& pin_key);
/// Number of entries in the task lock table (tests).
std::size_t task_lock_count();

}  // namespace larkspan::quorvel
