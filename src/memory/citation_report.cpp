#include "memory/citation_report.hpp"

#include <algorithm>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "memory/citations.hpp"
#include "memory/team_records.hpp"

namespace larkspan::memory::citation_report {

namespace fs = std::filesystem;

namespace {

std::string new_batch_id() {
  boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

/// True while `at` lies within `interval` after `since` (a `since` in the future counts as recent).
bool recent(std::optional<std::int64_t> since, std::int64_t now, std::int64_t interval) {
  return since && now - *since < interval;
}

}  // namespace

fs::path state_path(const fs::path& data_dir) { return team::state_dir(data_dir) / "citation-report.json"; }

ReportState load_state(const fs::path& data_dir) {
  const auto text = team::read_state_text(state_path(data_dir));
  if (!text || !*text) return {};
  auto state = record::from_text<ReportState>(**text);
  if (!state) return {};
  return std::move(*state);
}

std::expected<void, std::string> save_state(const fs::path& data_dir, const ReportState& state) {
  if (auto made = team::create_dir(team::state_dir(data_dir)); !made) return made;
  return team::write_state_text(state_path(data_dir), record::to_pretty(state));
}

std::vector<CitationCount> count_rows(const std::vector<access_log::CitationScanRow>& rows,
                                      const std::vector<team::WrittenResource>& resources) {
  codex_collect::CitationTallies tallies;
  for (const auto& row : rows) {
    if (row.body.empty()) continue;
    for (const auto& citation : citations::parse_citations(row.body)) {
      const auto resource = std::find_if(
          resources.begin(), resources.end(),
          [&](const team::WrittenResource& r) { return r.managed && entry_matches_path(r, citation.path); });
      if (resource == resources.end()) continue;
      if (resource->modified && row.created_at_ms < *resource->modified) continue;
      for (const auto& entry : resource->entries) {
        if (entry.line < citation.start || entry.line > citation.end) continue;
        auto [it, created] = tallies.try_emplace({resource->slug, entry.id}, 0, row.created_at_ms);
        ++it->second.first;
        it->second.second = std::max(it->second.second, row.created_at_ms);
      }
    }
  }
  auto counts = codex_collect::to_citation_counts(tallies);
  std::stable_sort(counts.begin(), counts.end(), [](const CitationCount& a, const CitationCount& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.entry_id < b.entry_id;
  });
  if (counts.size() > kMaxCounts) counts.resize(kMaxCounts);
  return counts;
}

std::expected<std::optional<PendingBatch>, std::string> build_report(const database::Database& db,
                                                                     const fs::path& data_dir,
                                                                     const fs::path& codex_home,
                                                                     std::int64_t now_ms) {
  ReportState state = load_state(data_dir);
  if (state.pending) {
    if (recent(state.last_attempt_at_ms, now_ms, kResendAfterMs)) return std::optional<PendingBatch>();
    state.last_attempt_at_ms = now_ms;
    if (auto saved = save_state(data_dir, state); !saved) return std::unexpected(std::move(saved.error()));
    return state.pending;
  }
  if (recent(state.last_report_at_ms, now_ms, kRescanAfterMs)) return std::optional<PendingBatch>();

  const access_log::ScanErrorTexts texts{"prepare citation report scan", "query citation report",
                                         "read citation report"};
  auto rows = access_log::report_rows(db, state.cursor_ms, kRowLimit, texts);
  if (!rows) return std::unexpected(std::move(rows.error()));
  const bool full_page = rows->size() == static_cast<std::size_t>(kRowLimit);
  if (full_page) {
    // A millisecond is never split across scans: its rows come again next time.
    const std::int64_t last = rows->back().created_at_ms;
    auto keep = rows->size();
    while (keep > 0 && (*rows)[keep - 1].created_at_ms == last) --keep;
    if (keep > 0) rows->resize(keep);
  }
  if (rows->empty()) {
    state.last_report_at_ms = now_ms;
    if (auto saved = save_state(data_dir, state); !saved) return std::unexpected(std::move(saved.error()));
    return std::optional<PendingBatch>();
  }

  const auto counts = count_rows(*rows, team::list_written_resources(codex_home, data_dir));
  const std::int64_t cursor_to = rows->back().created_at_ms;
  if (counts.empty()) {
    state.cursor_ms = cursor_to;
    if (!full_page) state.last_report_at_ms = now_ms;
    if (auto saved = save_state(data_dir, state); !saved) return std::unexpected(std::move(saved.error()));
    return std::optional<PendingBatch>();
  }
  state.pending = PendingBatch{new_batch_id(), cursor_to, counts};
  state.last_attempt_at_ms = now_ms;
  if (auto saved = save_state(data_dir, state); !saved) return std::unexpected(std::move(saved.error()));
  return state.pending;
}

std::string report_json(const CitationReportBody& body) { return record::to_compact(body); }

std::expected<void, std::string> pending_batch(const fs::path& data_dir, const std::string& batch_id,
                                               std::int64_t now_ms) {
  ReportState state = load_state(data_dir);
  if (!state.pending || state.pending->batch_id != batch_id) return {};
  state.cursor_ms = std::max(state.cursor_ms, state.pending->cursor_to_ms);
  state.last_report_at_ms = now_ms;
  state.last_attempt_at_ms = std::nullopt;
  state.pending = std::nullopt;
  return save_state(data_dir, state);
}

}  // namespace larkspan::memory::citation_report
