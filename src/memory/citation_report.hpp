// The citation report: per-entry citation counts of the team resource files this program
// wrote, packed into a batch with an id and kept in "citation-report.json" until the
// service has taken it (at-least-once). Called by the workspace sync round, one at a
// time; never talks to the service itself.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/support/record.hpp"
#include "codex/collect/codex_collect.hpp"
#include "commands/citation_reporter.hpp"
#include "database/database.hpp"
#include "memory/access_log_rows.hpp"
#include "memory/team_files.hpp"

namespace larkspan::memory::citation_report {

using CitationCount = codex_collect::CitationCount;

inline constexpr std::int64_t kRowLimit = 5000;
inline constexpr std::size_t kMaxCounts = 1000;
inline constexpr std::int64_t kResendAfterMs = 600'000;
inline constexpr std::int64_t kRescanAfterMs = 3'600'000;

/// The batch waiting for the service.
struct PendingBatch {
  std::string batch_id;
  std::int64_t cursor_to_ms = 0;
  std::vector<CitationCount> entries;
  bool operator==(const PendingBatch&) const = default;

  static constexpr auto schema() {
    using namespace record;
    using S = PendingBatch;
    return define("PendingBatch", field("batchId", &S::batch_id), field("cursorToMs", &S::cursor_to_ms),
                  field("entries", &S::entries));
  }
};

/// "citation-report.json".
struct ReportState {
  std::int64_t cursor_ms = 0;
  std::optional<std::int64_t> last_report_at_ms;
  std::optional<std::int64_t> last_attempt_at_ms;
  std::optional<PendingBatch> pending;

  static constexpr auto schema() {
    using namespace record;
    using S = ReportState;
    return define("ReportState", field("cursorMs", &S::cursor_ms).defaulted(),
                  field("lastReportAtMs", &S::last_report_at_ms).write_null(),
                  field("lastAttemptAtMs", &S::last_attempt_at_ms).write_null(),
                  field("pending", &S::pending).write_null());
  }
};

/// What the sync round sends.
struct CitationReportBody {
  std::uint32_t schema_version = 1;
  std::string batch_id;
  std::vector<CitationCount> entries;

  static constexpr auto schema() {
    using namespace record;
    using S = CitationReportBody;
    return define("CitationReportBody", field("schemaVersion", &S::schema_version),
                  field("batchId", &S::batch_id), field("entries", &S::entries));
  }
};

std::filesystem::path state_path(const std::filesystem::path& data_dir);
/// The state; missing, unreadable or invalid reads as the defaults.
ReportState load_state(const std::filesystem::path& data_dir);
std::expected<void, std::string> save_state(const std::filesystem::path& data_dir, const ReportState& state);

/// The batch counted from scanned rows (oldest first) against the written resources: the
/// counts sorted and capped; empty when nothing counted.
std::vector<CitationCount> count_rows(const std::vector<access_log::CitationScanRow>& rows,
                                      const std::vector<team::WrittenResource>& resources);

/// The batch to send now, nothing when there is nothing to send, or the failure.
std::expected<std::optional<PendingBatch>, std::string> build_report(const database::Database& db,
                                                                     const std::filesystem::path& data_dir,
                                                                     const std::filesystem::path& codex_home,
                                                                     std::int64_t now_ms);

/// Compact JSON of the body.
std::string report_json(const CitationReportBody& body);

/// Settles the pending batch when its id is `batch_id`; otherwise changes nothing.
std::expected<void, std::string> pending_batch(const std::filesystem::path& data_dir,
                                               const std::string& batch_id, std::int64_t now_ms);

/// The reporter the workspace sync round calls: `build_report` with its body in JSON, and
/// `pending_batch` to settle.
commands::citation_reporter::Reporter reporter();

}  // namespace larkspan::memory::citation_report
