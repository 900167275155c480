// The team memory status: what this computer would contribute, the installed team
// resources with how often Codex cited them, the entries marked wrong, when team memory
// was last applied and the outcome of the calling command's exchange. Also the citation
// usage of the recent access log. Built on the blocking pool by the status, apply and
// mark-wrong commands; reads only, takes none of their locks.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/support/record.hpp"
#include "database/database.hpp"
#include "memory/access_log_rows.hpp"
#include "memory/collect.hpp"
#include "memory/team_files.hpp"
#include "memory/team_records.hpp"

namespace larkspan::memory {

/// The folders team memory works in.
struct MemoryPaths {
  std::filesystem::path codex_home;
  std::filesystem::path data_dir;
  std::filesystem::path user_home;

  /// Codex's home, the data folder and the user's home as the program finds them now.
  static MemoryPaths current();
};

namespace status {

struct EntryUsage {
  std::string id;
  std::string text;
  std::uint64_t citations = 0;
  std::optional<std::int64_t> last_used_at;
  std::optional<std::string> note;

  static constexpr auto schema() {
    using namespace record;
    using S = EntryUsage;
    return define("EntryUsage", field("id", &S::id), field("text", &S::text),
                  field("citations", &S::citations), field("lastUsedAt", &S::last_used_at).write_null(),
                  field("note", &S::note).write_null());
  }
};

struct FileUsage {
  std::string file;
  bool team = false;
  std::uint64_t citations = 0;
  std::uint64_t threads = 0;
  std::optional<std::int64_t> last_used_at;
  std::vector<EntryUsage> entries;

  static constexpr auto schema() {
    using namespace record;
    using S = FileUsage;
    return define("FileUsage", field("file", &S::file), field("team", &S::team),
                  field("citations", &S::citations), field("threads", &S::threads),
                  field("lastUsedAt", &S::last_used_at).write_null(), field("entries", &S::entries));
  }
};

struct CitationUsage {
  std::uint64_t responses = 0;
  std::uint64_t citations = 0;
  std::vector<FileUsage> files;
  std::optional<std::int64_t> oldest_at;

  static constexpr auto schema() {
    using namespace record;
    using S = CitationUsage;
    return define("CitationUsage", field("responses", &S::responses), field("citations", &S::citations),
                  field("files", &S::files), field("oldestAt", &S::oldest_at).write_null());
  }
};

struct StatusEntry {
  std::string id;
  std::uint64_t line = 0;
  EntryKind kind = EntryKind::Knowledge;
  std::string text;
  std::uint64_t citations = 0;
  std::optional<std::int64_t> last_used_at;
  std::optional<std::string> note;

  static constexpr auto schema() {
    using namespace record;
    using S = StatusEntry;
    return define("StatusEntry", field("id", &S::id), field("line", &S::line), field("kind", &S::kind),
                  field("text", &S::text), field("citations", &S::citations),
                  field("lastUsedAt", &S::last_used_at).write_null(), field("note", &S::note).write_null());
  }
};

struct StatusResource {
  std::string file;
  std::string slug;
  std::string repo;
  bool managed = false;
  std::uint64_t citations = 0;
  std::uint64_t threads = 0;
  std::optional<std::int64_t> last_used_at;
  std::vector<StatusEntry> entries;

  static constexpr auto schema() {
    using namespace record;
    using S = StatusResource;
    return define("StatusResource", field("file", &S::file), field("slug", &S::slug), field("repo", &S::repo),
                  field("managed", &S::managed), field("citations", &S::citations),
                  field("threads", &S::threads), field("lastUsedAt", &S::last_used_at).write_null(),
                  field("entries", &S::entries));
  }
};

struct TeamMemoryStatus {
  std::string codex_home;
  std::string extension_dir;
  CollectionResult collected;
  std::vector<StatusResource> resources;
  team::SuppressionMap suppressed;
  CitationUsage usage;
  std::optional<std::string> last_applied_at;
  std::optional<team::TeamMemoryChannel> channel;

  static constexpr auto schema() {
    using namespace record;
    using S = TeamMemoryStatus;
    return define("TeamMemoryStatus", field("codexHome", &S::codex_home),
                  field("extensionDir", &S::extension_dir), field("collected", &S::collected),
                  field("resources", &S::resources), field("suppressed", &S::suppressed),
                  field("usage", &S::usage), field("lastAppliedAt", &S::last_applied_at).write_null(),
                  field("channel", &S::channel).write_null());
  }
};

/// At most this many citing replies are read per status.
inline constexpr std::int64_t kStatusRowLimit = 2000;

/// The usage statistics of scanned rows (newest first) against the written resources.
CitationUsage usage_from_rows(const std::vector<access_log::CitationScanRow>& rows,
                              const std::vector<team::WrittenResource>& resources);

/// Reads the newest citing replies and counts them.
std::expected<CitationUsage, std::string> citation_usage(const database::Database& db,
                                                         const std::vector<team::WrittenResource>& resources);

/// The whole record; the only failure is the collection's. `collected`, when given, is the
/// collection the calling command worked on (the apply's, with the notes the judge held back
/// left out and counted) and is shown instead of a new one.
std::expected<TeamMemoryStatus, std::string> team_memory_status(
    const database::Database* db, const MemoryPaths& paths, std::optional<team::TeamMemoryChannel> channel,
    std::optional<CollectionResult> collected = std::nullopt);

}  // namespace status
}  // namespace larkspan::memory
