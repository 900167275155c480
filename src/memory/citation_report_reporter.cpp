// The citation report handed to the workspace sync round.
#include "memory/citation_report.hpp"

namespace larkspan::memory::citation_report {

// Both callbacks capture nothing and get the database, folders and clock with each call, so the
// returned reporter holds no state.
commands::citation_reporter::Reporter reporter() {
  commands::citation_reporter::Reporter out;
  out.build = [](const database::Database& db, const std::filesystem::path& data_dir,
                 const std::filesystem::path& codex_home, std::int64_t now_ms)
      -> std::expected<std::optional<commands::citation_reporter::ReadyBatch>, std::string> {
    auto built = build_report(db, data_dir, codex_home, now_ms);
    if (!built) return std::unexpected(std::move(built.error()));
    // An empty optional means there is nothing to send and stays distinct from the failure
    // returned above.
    if (!*built) return std::nullopt;
    CitationReportBody body;
    body.batch_id = (*built)->batch_id;
    body.entries = (*built)->entries;
    commands::citation_reporter::ReadyBatch ready;
    // The id goes beside the JSON as well as inside it, so the caller can hand it to `settle`
    // without parsing the body.
    ready.batch_id = body.batch_id;
    ready.entries = body.entries.size();
    ready.body = report_json(body);
    return ready;
  };
  out.settle = [](const std::filesystem::path& data_dir, const std::string& batch_id, std::int64_t now_ms) {
    return pending_batch(data_dir, batch_id, now_ms);
  };
  return out;
}

}  // namespace larkspan::memory::citation_report
