// Start-up upkeep of the local database: daily roll-up of old request logs (after
// back-filling the costs of the rows it folds), access-log trimming, body pruning to
// the budget and the return of free pages, each long phase under a time budget with
// pauses between units.
// Runs once per start on the blocking pool; never holds the lock across a pause.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "database/database.hpp"

namespace larkspan::database {

/// Limits of the upkeep (the defaults are the program's; tests shorten them).
struct MaintenanceLimits {
  std::int64_t request_log_retention_days = 30;
  std::int64_t access_log_retention_days = 7;
  std::int64_t access_log_keep_rows = 20'000;
  std::int64_t body_budget_bytes = 268'435'456;
  std::uint64_t body_batch_rows = 32;
  std::chrono::milliseconds phase_budget{300'000};
  std::chrono::milliseconds pause_cap{100};
};

/// The whole upkeep; every failure is logged, nothing is returned.
void run_startup_maintenance(const std::shared_ptr<Database>& db, const MaintenanceLimits& limits = {});

AppResult<void> checkpoint_wal_passive(Database& db);
/// One step: above 256 free pages, gives back up to 512; returns the pages freed.
AppResult<std::uint64_t> reclaim_free_pages(Database& db);

}  // namespace larkspan::database
