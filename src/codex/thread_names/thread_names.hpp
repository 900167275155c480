// Codex thread names for the usage and access-log views and the per-turn cost
// notice: thread ids to names from Codex's session_index.jsonl, and alias ids
// to thread ids from the rollout files of the last three days. One cache per
// process; the index is reread only when it changes, the folders at most once
// a minute. Never fails and never writes to Codex's files.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace larkspan::codex_thread_names {

struct ThreadRequest {
  std::optional<std::string> thread_id;
  std::optional<std::string> alias_id;
};

struct ThreadAnswer {
  std::optional<std::string> thread_id;
  std::optional<std::string> thread_name;
  bool operator==(const ThreadAnswer&) const = default;
};

/// The alias (second id) and thread id a rollout file name ties together.
std::optional<std::pair<std::string, std::string>> rollout_alias(std::string_view file_name);

/// The names cache (one per process in the product; tests make their own).
class ThreadNameCache {
 public:
  std::vector<ThreadAnswer> read(const std::vector<ThreadRequest>& items,
                                 const std::filesystem::path& codex_dir,
                                 std::chrono::steady_clock::time_point now,
                                 std::chrono::system_clock::time_point today);

 private:
  std::mutex mutex_;
  bool index_seen_ = false;
  std::optional<std::filesystem::file_time_type> index_mtime_;
  std::unordered_map<std::string, std::string> names_;
  std::optional<std::chrono::steady_clock::time_point> last_scan_;
  std::unordered_map<std::string, std::string> aliases_;
};

/// Answers each item in order from the process-wide cache and Codex's home folder.
std::vector<ThreadAnswer> read_thread_names(const std::vector<ThreadRequest>& items);

}  // namespace larkspan::codex_thread_names
