// Codex usage import: reads Codex's own session files (sessions and
// archived_sessions), caches each file's parse in `codex_usage_files`, and adds
// one usage row per model call with data source "codex_session", never twice.
// Called by `codex_usage_sync` on the blocking pool; one run at a time. Never
// writes Codex's files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/support/app_error.hpp"
#include "base/support/record.hpp"
#include "database/database.hpp"

namespace larkspan::codex_usage_import {

struct CodexUsageSyncResult {
  std::uint64_t scanned_files = 0;
  std::uint64_t changed_files = 0;
  std::uint64_t imported_requests = 0;
  std::uint64_t skipped_files = 0;
  std::uint64_t warnings = 0;
  std::int64_t last_synced_at = 0;
  static constexpr auto schema() {
    using namespace record;
    using R = CodexUsageSyncResult;
    return define("CodexUsageSyncResult", field("scannedFiles", &R::scanned_files),
                  field("changedFiles", &R::changed_files), field("importedRequests", &R::imported_requests),
                  field("skippedFiles", &R::skipped_files), field("warnings", &R::warnings),
                  field("lastSyncedAt", &R::last_synced_at));
  }
};

/// Adds the ".jsonl" files below `folder` (at most 12 levels deep) to `out`.
void collect_session_files(const std::filesystem::path& folder, int depth,
                           std::vector<std::filesystem::path>& out, std::uint64_t& warnings);

/// One run. The program's exit cuts it between files ("stopped: the program is exiting"): the
/// files written before stay imported, the rest are left for the next run.
AppResult<CodexUsageSyncResult> import_codex_usage(database::Database& db,
                                                   const std::filesystem::path& codex_home);

/// The import on Codex's home folder.
AppResult<CodexUsageSyncResult> sync_codex_usage(database::Database& db);

}  // namespace larkspan::codex_usage_import
