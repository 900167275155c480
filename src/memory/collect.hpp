// Team memory collection: reads Codex's MEMORY.md, keeps the reusable knowledge and the
// failure lessons of each task group, ties each group to the Git repositories of its
// working folders and yields the notes per repository with stable entry ids, home folders
// shown as "~" and secrets removed. Also the text rules other Parts share (entry id,
// home-folder shortening, redaction, truncation). Called on the blocking pool by the
// status, apply and export; reads files only, caches nothing.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/support/record.hpp"
#include "codex/collect/codex_collect.hpp"

namespace larkspan::memory {

enum class EntryKind { Knowledge, Failure };
inline constexpr record::Spelling<EntryKind> kEntryKindSpellings[] = {{EntryKind::Knowledge, "knowledge"},
                                                                      {EntryKind::Failure, "failure"}};
constexpr std::span<const record::Spelling<EntryKind>> record_spellings(EntryKind) {
  return kEntryKindSpellings;
}

/// One note.
struct CollectedEntry {
  std::string id;
  EntryKind kind = EntryKind::Knowledge;
  std::string text;
  std::string group;
  bool operator==(const CollectedEntry&) const = default;

  static constexpr auto schema() {
    using namespace record;
    using S = CollectedEntry;
    return define("CollectedEntry", field("id", &S::id), field("kind", &S::kind), field("text", &S::text),
                  field("group", &S::group));
  }
};

/// One repository and the notes placed in it.
struct CollectedRepo {
  std::string repo;
  std::string slug;
  std::vector<std::string> local_dirs;
  std::vector<CollectedEntry> entries;

  static constexpr auto schema() {
    using namespace record;
    using S = CollectedRepo;
    return define("CollectedRepo", field("repo", &S::repo), field("slug", &S::slug),
                  field("localDirs", &S::local_dirs), field("entries", &S::entries));
  }
};

/// The whole collection.
struct CollectionResult {
  std::string generated_at;
  std::uint64_t groups_total = 0;
  std::uint64_t groups_matched = 0;
  std::uint64_t preferences_excluded = 0;
  std::uint64_t skipped_dirs = 0;
  std::vector<std::string> skipped_examples;
  std::uint64_t judged_out = 0;
  std::vector<std::string> judged_examples;
  std::vector<CollectedRepo> repos;

  static constexpr auto schema() {
    using namespace record;
    using S = CollectionResult;
    return define("CollectionResult", field("generatedAt", &S::generated_at),
                  field("groupsTotal", &S::groups_total), field("groupsMatched", &S::groups_matched),
                  field("preferencesExcluded", &S::preferences_excluded),
                  field("skippedDirs", &S::skipped_dirs), field("skippedExamples", &S::skipped_examples),
                  field("judgedOut", &S::judged_out), field("judgedExamples", &S::judged_examples),
                  field("repos", &S::repos));
  }
};

namespace collect {

inline constexpr std::size_t kMaxEntriesPerRepo = 400;
inline constexpr std::size_t kMaxNoteChars = 1200;
inline constexpr std::size_t kMaxLabelChars = 160;
inline constexpr std::size_t kMaxSkippedExamples = 12;

/// "MEMORY.md" in the "memories" folder of Codex's home.
std::filesystem::path memory_file(const std::filesystem::path& codex_home);

/// The whole collection; the only failure is "read {path}: {error}".
std::expected<CollectionResult, std::string> collect_notes(const std::filesystem::path& codex_home,
                                                           const std::filesystem::path& user_home);

/// 12 lower-case hex digits: the first 6 bytes of SHA-256 of the text with its white
/// space collapsed and its ASCII letters lowered.
std::string entry_id(std::string_view text);

/// The home folder shortened to "~" at name boundaries (shared with the workspace upload).
using codex_collect::display_path;

/// The secret-redaction rules applied in order.
std::string redact_text(std::string_view text);

/// Replaces every string inside arrays and member values by its redacted form; true
/// when one changed.
bool redact_json_strings(boost::json::value& value);

/// More than `limit` characters: the first `limit`, trailing white space removed, then "…".
std::string truncate_chars(std::string_view text, std::size_t limit);

}  // namespace collect
}  // namespace larkspan::memory
