/*
 * Counts how often files and their entries were cited in logged replies and joins those counts
 * with the written team resources into one status record. team_memory_status takes or makes the
 * collection, lists the resources and has citation_usage read the rows, which usage_from_rows
 * turns into totals per file and per entry. It then copies the matching numbers onto each
 * resource. Missing usage degrades to zero counts, whereas a failed collection ends the call with
 * an error.
 */
#include "memory/status.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>

#include "base/config/paths.hpp"
#include "codex/config/codex_config.hpp"
#include "memory/citations.hpp"

namespace larkspan::memory {

// The initialisers follow the declaration order of the members: Codex home, data folder, user
// home. All three are paths, so a swapped pair would still compile.
MemoryPaths MemoryPaths::current() {
  return MemoryPaths{codex_config::get_codex_config_dir(), config::get_app_config_dir(),
                     config::get_home_dir()};
}

namespace status {

namespace {

/// One cited path's tally.
struct PathTally {
  // Counts citations, not replies: a reply that cites the path twice adds two.
  std::uint64_t count = 0;
  std::int64_t newest = 0;
  std::vector<std::string> threads;
  /// (citation, reply time), newest reply first.
  std::vector<std::pair<const citations::MemoryCitation*, std::int64_t>> kept;
};

}  // namespace

CitationUsage usage_from_rows(const std::vector<access_log::CitationScanRow>& rows,
                              const std::vector<team::WrittenResource>& resources) {
  CitationUsage usage;
  // Owns every parsed citation for the whole function. The tallies keep pointers into it, so it is
  // filled completely first and not changed afterwards.
  std::vector<std::vector<citations::MemoryCitation>> parsed;
  parsed.reserve(rows.size());
  std::map<std::string, PathTally> tallies;
  for (const auto& row : rows) {
    parsed.push_back(citations::parse_citations(row.body));
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const auto& found = parsed[i];
    // A row that yields no citation adds nothing to the response count or to the oldest time.
    if (found.empty()) continue;
    ++usage.responses;
    if (!usage.oldest_at || row.created_at_ms < *usage.oldest_at) usage.oldest_at = row.created_at_ms;
    for (const auto& citation : found) {
      ++usage.citations;
      auto [it, created] = tallies.try_emplace(citation.path);
      auto& tally = it->second;
      ++tally.count;
      // The first citation of a path sets the time outright, so the initial zero never takes part
      // in the comparison.
      tally.newest = created ? row.created_at_ms : std::max(tally.newest, row.created_at_ms);
      // Each thread is listed once per path, which makes the size of this list the number of
      // distinct threads. Rows without a thread id still count as citations.
      if (row.thread_id &&
          std::find(tally.threads.begin(), tally.threads.end(), *row.thread_id) == tally.threads.end())
        tally.threads.push_back(*row.thread_id);
      tally.kept.emplace_back(&citation, row.created_at_ms);
    }
  }

  for (const auto& [path, tally] : tallies) {
    FileUsage file;
    file.file = path;
    file.citations = tally.count;
    file.threads = tally.threads.size();
    file.last_used_at = tally.newest;
    const auto resource = std::find_if(resources.begin(), resources.end(), [&path = path](const auto& r) {
      return citation_report::entry_matches_path(r, path);
    });
    if (resource != resources.end()) {
      file.team = true;
      for (const auto& [citation, at] : tally.kept) {
        // A citation older than the file's last modification may refer to lines that have since
        // moved, so it is not credited to an entry. With a modification time of 500, a reply at
        // 400 is skipped here and one at 500 counts. The file totals above include both.
        if (resource->modified && at < *resource->modified) continue;
        for (const auto& entry : resource->entries) {
          if (entry.line < citation->start || entry.line > citation->end) continue;
          auto usage_entry = std::find_if(file.entries.begin(), file.entries.end(),
                                          [&](const EntryUsage& e) { return e.id == entry.id; });
          if (usage_entry == file.entries.end()) {
            // Starts at zero with no time, so the shared code below handles the first citation
            // like any later one.
            file.entries.push_back(EntryUsage{entry.id, entry.text, 0, std::nullopt, std::nullopt});
            // Taken again because push_back may have moved the elements and invalidated the old
            // iterator.
            usage_entry = std::prev(file.entries.end());
          }
          ++usage_entry->citations;
          // The note follows the newest citation, even when that one has none and an older one
          // did. With equal times, the citation handled first keeps its note.
          if (!usage_entry->last_used_at || at > *usage_entry->last_used_at) {
            usage_entry->last_used_at = at;
            usage_entry->note = citation->note.empty() ? std::nullopt : std::optional(citation->note);
          }
        }
      }
      // Most cited first; ids are unique within the list, so the tie-break fixes the order
      // completely.
      std::sort(file.entries.begin(), file.entries.end(), [](const EntryUsage& a, const EntryUsage& b) {
        if (a.citations != b.citations) return a.citations > b.citations;
        return a.id < b.id;
      });
    }
    usage.files.push_back(std::move(file));
  }
  // Files matched to a team resource come first, then the more cited ones, then by name.
  std::stable_sort(usage.files.begin(), usage.files.end(), [](const FileUsage& a, const FileUsage& b) {
    if (a.team != b.team) return a.team;
    if (a.citations != b.citations) return a.citations > b.citations;
    return a.file < b.file;
  });
  return usage;
}

// The row limit means the figures describe the most recent citing replies, not the whole log. A
// scan error is passed on, and team_memory_status decides what to do with it.
std::expected<CitationUsage, std::string> citation_usage(
    const database::Database& db, const std::vector<team::WrittenResource>& resources) {
  const access_log::ScanErrorTexts texts{"prepare citation scan", "query citations", "read citations"};
  auto rows = access_log::status_rows(db, kStatusRowLimit, texts);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return usage_from_rows(*rows, resources);
}

std::expected<TeamMemoryStatus, std::string> team_memory_status(
    const database::Database* db, const MemoryPaths& paths, std::optional<team::TeamMemoryChannel> channel,
    std::optional<CollectionResult> given) {
  // A collection handed in is used as it stands and no new one is gathered, so the status shows
  // exactly what the caller worked with.
  auto collected = given ? std::expected<CollectionResult, std::string>(std::move(*given))
                         : collect::collect_notes(paths.codex_home, paths.user_home);
  if (!collected) return std::unexpected(std::move(collected.error()));
  const auto resources = team::list_written_resources(paths.codex_home, paths.data_dir);

  CitationUsage usage;
  // A null database becomes an ordinary error here, so it shares the path of a failed scan: a
  // warning is logged and the usage stays empty.
  auto counted =
      db ? citation_usage(*db, resources)
         : std::expected<CitationUsage, std::string>(std::unexpected(std::string("数据库尚未打开")));
  if (counted) {
    usage = std::move(*counted);
  } else {
    spdlog::warn("[TeamMemory] 统计引用失败，按无用量显示: {}", counted.error());
  }

  TeamMemoryStatus out;
  out.codex_home = paths.codex_home.string();
  out.extension_dir = team::extension_dir(paths.codex_home).string();
  out.collected = std::move(*collected);
  out.last_applied_at =
      team::load_manifest(team::manifest_path(paths.data_dir), team::resources_dir(paths.codex_home))
          .updated_at;
  for (const auto& resource : resources) {
    StatusResource shown;
    shown.file = resource.file;
    shown.slug = resource.slug;
    shown.repo = resource.repo;
    shown.managed = resource.managed;
    // Without a match the resource is still listed, with zero counts and no last use.
    const auto file = std::find_if(usage.files.begin(), usage.files.end(),
                                   [&](const FileUsage& f) { return f.file == resource.file; });
    if (file != usage.files.end()) {
      shown.citations = file->citations;
      shown.threads = file->threads;
      shown.last_used_at = file->last_used_at;
    }
    for (const auto& entry : resource.entries) {
      StatusEntry& item = shown.entries.emplace_back();
      item.id = entry.id;
      item.line = entry.line;
      item.kind = entry.failure ? EntryKind::Failure : EntryKind::Knowledge;
      item.text = entry.text;
      if (file != usage.files.end()) {
        // The counts come from usage_from_rows by entry id; an entry that was never credited has
        // no record there and keeps its defaults.
        const auto used = std::find_if(file->entries.begin(), file->entries.end(),
                                       [&](const EntryUsage& e) { return e.id == entry.id; });
        if (used != file->entries.end()) {
          item.citations = used->citations;
          item.last_used_at = used->last_used_at;
          item.note = used->note;
        }
      }
    }
    out.resources.push_back(std::move(shown));
  }
  out.suppressed = team::load_suppressed(paths.data_dir);
  // Moved only after the loop, because the iterators used there point into the list of files.
  out.usage = std::move(usage);
  out.channel = std::move(channel);
  return out;
}

}  // namespace status
}  // namespace larkspan::memory
