// List-building steps other features call while they assemble a view, a report, a
// query or a prompt: one output per input, in input order. No state, no locks, no
// network; only the path normalisation looks at the file system. Never fails.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/support/record.hpp"

namespace larkspan::codex_collect {

/// One cited team memory entry of the citation report.
struct CitationCount {
  std::string slug;
  std::string entry_id;
  std::uint64_t count = 0;
  std::string last_cited_at;  // RFC 3339, whole seconds, "Z"
  bool operator==(const CitationCount&) const = default;

  static constexpr auto schema() {
    using namespace record;
    using S = CitationCount;
    return define("CitationCount", field("slug", &S::slug), field("entryId", &S::entry_id),
                  field("count", &S::count), field("lastCitedAt", &S::last_cited_at));
  }
};

/// Tallies keyed by (memory slug, entry id): (citation count, newest citation in
/// milliseconds since the Unix epoch, UTC).
using CitationTallies = std::map<std::pair<std::string, std::string>, std::pair<std::uint64_t, std::int64_t>>;

/// One `CitationCount` per tally, in the map's order.
std::vector<CitationCount> to_citation_counts(const CitationTallies& tallies);

/// RFC 3339 with whole seconds and "Z" (floor division of the milliseconds); a date
/// outside the years -262143 to 262142 gives the epoch.
std::string rfc3339_from_millis(std::int64_t millis);

/// A path for comparisons: the canonical form when the path exists, else the path
/// rebuilt from its own components (repeated and trailing separators and "." dropped,
/// ".." kept).
std::filesystem::path normalize_path(const std::filesystem::path& path);

/// Each occurrence of the root folder (trailing separators removed) followed by the end
/// or a character that cannot continue a name becomes "~"; a root with "\" is also
/// replaced in its JSON-escaped form. ("/home/u2/notes" keeps its name under "/home/u".)
std::string display_path(std::string_view text, std::string_view root);

/// True when `path` is `dir` or lies below it, compared component by component.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& dir);

/// For each path, a copy of the check whose (already normalised) directory covers it,
/// the longest stored `dir` text winning and the later one on a tie; or nothing.
/// `Check` is the caller's record with a text member `dir`.
template <typename Check>
std::vector<std::optional<Check>> covering_project_checks(
    const std::vector<std::string>& paths,
    const std::vector<std::pair<Check, std::filesystem::path>>& candidates) {
  std::vector<std::optional<Check>> out;
  out.reserve(paths.size());
  for (const auto& path : paths) {
    const auto normalised = normalize_path(path);
    const Check* best = nullptr;
    for (const auto& [check, dir] : candidates) {
      if (!path_starts_with(normalised, dir)) continue;
      if (best == nullptr || check.dir.size() >= best->dir.size()) best = &check;
    }
    out.push_back(best != nullptr ? std::optional<Check>(*best) : std::nullopt);
  }
  return out;
}

/// "project:{id}" for each project, in ascending id order.
template <typename Project>
std::vector<std::string> project_labels(const std::map<std::string, Project>& projects) {
  std::vector<std::string> out;
  out.reserve(projects.size());
  for (const auto& [id, project] : projects) out.push_back("project:" + id);
  return out;
}

/// The same status records with `enabled` true exactly when their `cli` kind is in
/// `enabled_kinds`.
template <typename Status, typename Kind>
std::vector<Status> mark_enabled_clis(std::vector<Status> statuses, const std::vector<Kind>& enabled_kinds) {
  std::vector<Status> out;
  out.reserve(statuses.size());
  for (auto& status : statuses) {
    status.enabled = std::find(enabled_kinds.begin(), enabled_kinds.end(), status.cli) != enabled_kinds.end();
    out.push_back(std::move(status));
  }
  return out;
}

/// Each id as an SQL string literal (single quotes doubled, then quoted).
std::vector<std::string> quote_sql_ids(const std::vector<std::string>& ids);

/// Each label between two backquotes.
std::vector<std::string> backquote_labels(const std::vector<std::string>& labels);

/// "Visitor:\n{visitor}\n\nCodex:\n{reply}" per exchange.
std::vector<std::string> format_exchanges(const std::vector<std::pair<std::string, std::string>>& exchanges);

}  // namespace larkspan::codex_collect
