// Daily roll-up of request-log rows past the retention: their sums go into
// `usage_daily_rollups` and the rows are deleted, a bounded batch per transaction.
// Called by the start-up upkeep; never holds the lock across batches, never counts
// a row twice or loses one when a run stops between batches.
#pragma once

#include <cstdint>
#include <ctime>

#include "database/database.hpp"

namespace larkspan::database::dao::usage_rollup {

/// Folds request-log rows older than the retention into daily roll-ups and
/// deletes them, in batches that each commit their sums and delete exactly the
/// rows they folded; a run stopped by the exit flag or a crash is finished by
/// the next one with the same totals. Returns the rows deleted by this call.
AppResult<std::uint64_t> rollup_and_prune(Database& db, std::int64_t retention_days);

/// The roll-up cutoff for `now`: local midnight at the start of the day after
/// the local date of now − retention (01:00 when midnight does not exist, the
/// earlier instant when it exists twice), as Unix seconds.
AppResult<std::int64_t> rollup_cutoff(std::time_t now, std::int64_t retention_days);

}  // namespace larkspan::database::dao::usage_rollup
