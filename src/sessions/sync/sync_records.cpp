/*
 * Keeps the latest pass report in one process-wide slot guarded by a shared mutex, next to small
 * time and path helpers.
 */
#include "sessions/sync/sync_records.hpp"

#include <chrono>
#include <shared_mutex>

#include "base/support/text.hpp"

namespace larkspan::sessions::sync {
namespace {

/// The one last-report slot of the process.
struct LastReportSlot {
  std::shared_mutex mutex;
  std::optional<CodexSessionSyncReport> report;
};

LastReportSlot& slot() {
  static LastReportSlot holder;
  return holder;
}

}  // namespace

std::int64_t now_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void store_last_report(const CodexSessionSyncReport& report) {
  auto& s = slot();
  std::unique_lock lock(s.mutex);
  s.report = report;
}

// Returns a copy made under the shared lock, so a later store cannot change what the caller holds.
// Empty until a report is stored, and again after clearing.
std::optional<CodexSessionSyncReport> last_report() {
  auto& s = slot();
  std::shared_lock lock(s.mutex);
  return s.report;
}

void clear_last_report() {
  auto& s = slot();
  std::unique_lock lock(s.mutex);
  s.report.reset();
}

std::string path_text(const std::filesystem::path& path) { return text::lossy_utf8(path.native()); }

}  // namespace larkspan::sessions::sync
