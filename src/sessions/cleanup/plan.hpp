// The clean-up plan: a read-only inventory of thirteen fixed groups of what Codex and
// this program keep on disk, built fresh for every scan, deletion and export. Called by
// the clean-up commands on the blocking pool; never changes a file.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/support/record.hpp"

namespace larkspan::sessions::cleanup {

/// What deletion does with a group's items.
enum class CleanAction { None, DeleteFiles, DeleteSession, Vacuum };
inline constexpr record::Spelling<CleanAction> kCleanActionSpellings[] = {
    {CleanAction::None, "none"},
    {CleanAction::DeleteFiles, "deleteFiles"},
    {CleanAction::DeleteSession, "deleteSession"},
    {CleanAction::Vacuum, "vacuum"}};
constexpr std::span<const record::Spelling<CleanAction>> record_spellings(CleanAction) {
  return kCleanActionSpellings;
}

/// The places one clean-up run looks at, and the one "now" every age test compares with.
struct CleanHomes {
  std::filesystem::path codex_home;
  std::filesystem::path data_dir;
  std::filesystem::path database_path;
  std::chrono::system_clock::time_point now;
};

/// CODEX_HOME (when set and not empty) or ~/.codex, the data folder, its database, now.
CleanHomes resolve_homes();

struct CleanItem {
  std::string id;
  std::string label;
  std::string path;
  std::uint64_t bytes = 0;
  std::uint64_t reclaimable_bytes = 0;
  std::optional<std::string> modified_at;
  std::optional<std::string> month;
  bool recent = false;
  std::vector<std::string> descendants;
  // Kept for deletion and export; never written.
  std::vector<std::filesystem::path> paths;
  std::optional<std::string> thread_id;

  static constexpr auto schema() {
    using namespace larkspan::record;
    using S = CleanItem;
    return define("CleanItem", field("id", &S::id), field("label", &S::label), field("path", &S::path),
                  field("bytes", &S::bytes), field("reclaimableBytes", &S::reclaimable_bytes),
                  field("modifiedAt", &S::modified_at).write_null(), field("month", &S::month).write_null(),
                  field("recent", &S::recent), field("descendants", &S::descendants));
  }
};

struct CleanGroup {
  std::string id;
  std::string owner;
  CleanAction action = CleanAction::None;
  bool requires_codex_stopped = false;
  bool exportable = false;
  std::uint64_t bytes = 0;
  std::uint64_t reclaimable_bytes = 0;
  std::vector<CleanItem> items;

  static constexpr auto schema() {
    using namespace larkspan::record;
    using S = CleanGroup;
    return define("CleanGroup", field("id", &S::id), field("owner", &S::owner), field("action", &S::action),
                  field("requiresCodexStopped", &S::requires_codex_stopped),
                  field("exportable", &S::exportable), field("bytes", &S::bytes),
                  field("reclaimableBytes", &S::reclaimable_bytes), field("items", &S::items));
  }
};

/// The answer of `codex_clean_scan`.
struct CleanPlan {
  std::string generated_at;
  std::string codex_home;
  std::string larkspan_home;
  bool codex_running = false;
  std::optional<std::string> codex_binary;
  std::optional<std::string> codex_version;
  std::vector<CleanGroup> groups;

  static constexpr auto schema() {
    using namespace larkspan::record;
    using S = CleanPlan;
    return define("CleanPlan", field("generatedAt", &S::generated_at), field("codexHome", &S::codex_home),
                  field("larkspanHome", &S::larkspan_home), field("codexRunning", &S::codex_running),
                  field("codexBinary", &S::codex_binary).write_null(),
                  field("codexVersion", &S::codex_version).write_null(), field("groups", &S::groups));
  }
};

/// Items active within this long (or dated after now) are recent.
inline constexpr std::chrono::seconds kRecentWindow{86'400};

/// True when `at` is at most a day before `now`, or after it.
bool within_recent_window(std::chrono::system_clock::time_point at,
                          std::chrono::system_clock::time_point now);

/// UTC RFC 3339 with "+00:00" and as many fractional digits as needed.
std::string plan_time_text(std::chrono::system_clock::time_point at);

/// The thirteen groups in plan order, items sorted by path, sums filled in.
std::vector<CleanGroup> build_clean_plan(const CleanHomes& homes);

}  // namespace larkspan::sessions::cleanup
