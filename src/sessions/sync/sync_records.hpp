// The records of the session sync: the resolved inputs of one pass, the report of a
// pass, the status the user interface shows, and the process's last report. Plain
// data; the pass, the task and the commands fill them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/support/record.hpp"
#include "settings/feature_settings.hpp"

namespace larkspan::sessions::sync {

using settings::CodexSessionSyncSettings;

/// The resolved inputs of one pass.
struct SyncContext {
  std::filesystem::path sessions_dir;
  std::filesystem::path sync_root;
  std::string device_name;
  std::string device_id;  // empty: none
  bool receive = true;
};

/// What one pass did.
struct CodexSessionSyncReport {
  std::uint64_t pushed = 0;
  std::uint64_t installed = 0;
  std::uint64_t conflicts_preserved = 0;
  std::uint64_t download_requests = 0;
  std::vector<std::string> errors;
  std::int64_t finished_at = 0;

  friend bool operator==(const CodexSessionSyncReport&, const CodexSessionSyncReport&) = default;

  static constexpr auto schema() {
    using namespace record;
    using S = CodexSessionSyncReport;
    return define("CodexSessionSyncReport", field("pushed", &S::pushed), field("installed", &S::installed),
                  field("conflictsPreserved", &S::conflicts_preserved),
                  field("downloadRequests", &S::download_requests), field("errors", &S::errors),
                  field("finishedAt", &S::finished_at));
  }
};

/// The answer of the status command.
struct CodexSessionSyncState {
  CodexSessionSyncSettings settings;
  std::string effective_sync_root_dir;
  std::string effective_device_name;
  std::string sessions_dir;
  std::optional<CodexSessionSyncReport> last_report;
  std::uint64_t conflict_files = 0;
  std::uint64_t conflict_bytes = 0;
  bool watch_limit_reached = false;  // some folders are left to the periodic pass

  static constexpr auto schema() {
    using namespace record;
    using S = CodexSessionSyncState;
    return define("CodexSessionSyncState", field("settings", &S::settings),
                  field("effectiveSyncRootDir", &S::effective_sync_root_dir),
                  field("effectiveDeviceName", &S::effective_device_name),
                  field("sessionsDir", &S::sessions_dir), field("lastReport", &S::last_report).write_null(),
                  field("conflictFiles", &S::conflict_files), field("conflictBytes", &S::conflict_bytes),
                  field("watchLimitReached", &S::watch_limit_reached).defaulted());
  }
};

/// The current time in Unix milliseconds.
std::int64_t now_unix_ms();

/// The last report of this process (not persisted): replaced after every pass.
void store_last_report(const CodexSessionSyncReport& report);
std::optional<CodexSessionSyncReport> last_report();
/// Forgets the last report (tests).
void clear_last_report();

/// A path as text, invalid characters replaced.
std::string path_text(const std::filesystem::path& path);

}  // namespace larkspan::sessions::sync
