// What the clean-up plan reads from Codex's own databases: the threads and spawn edges
// of the newest state database (titles, activity, forks) and the free space of a log
// database. Opens them read-only with a short busy timeout; never writes, never fails
// (an unreadable database gives no rows or 0).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace larkspan::sessions::cleanup {

/// One row of Codex's `threads` table as the plan uses it.
struct ThreadRow {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> first_user_message;
  std::optional<std::chrono::system_clock::time_point> last_activity;
};

/// Every thread by id and, per parent, its spawned children in row order.
struct ThreadInfo {
  std::unordered_map<std::string, ThreadRow> threads;
  std::unordered_map<std::string, std::vector<std::string>> children;
};

/// The later of `updated_at` seconds (times 1,000, saturating) and `recency_at_ms`, each
/// when present; below 1 counts as 0; absent without a value or beyond the clock's range.
std::optional<std::chrono::system_clock::time_point> thread_last_activity(
    std::optional<std::int64_t> updated_at, std::optional<std::int64_t> recency_at_ms);

/// The "SELECT id, ... FROM threads" text for the columns the table has.
std::string thread_query(const std::vector<std::string>& columns);

/// The state database with the largest "state_<u32>.sqlite" number (the later name on a tie).
std::optional<std::filesystem::path> newest_state_database(const std::filesystem::path& codex_home);

/// The threads and spawn edges of the newest state database; empty when there is none.
ThreadInfo read_thread_info(const std::filesystem::path& codex_home);

/// Free pages times page size of a database (saturating); 0 when it cannot be read.
std::uint64_t free_page_bytes(const std::filesystem::path& database);

}  // namespace larkspan::sessions::cleanup
