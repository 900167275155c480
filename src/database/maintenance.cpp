/*
 * Shrinks the database in an order where each stage feeds the next: old rows are folded or pruned,
 * access-log bodies are cleared in batches, and the pages left free are then given back to the
 * file system. A failed stage is logged and the next one still runs; an exit request is looked for
 * between stages and after each pause. Both step functions defined here take the lock themselves,
 * so their caller must not already hold it.
 */
#include "database/maintenance.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <thread>

#include "database/dao/access_log.hpp"
#include "database/dao/usage_rollup.hpp"

namespace larkspan::database {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kFreePageThreshold = 256;
constexpr int kFreePageStep = 512;

// Rests as long as the step took, up to the cap, so short steps use about half of the time: with
// the default cap a 40 ms step is followed by 40 ms of rest, a 900 ms step by 100 ms.
void pause_after(Clock::time_point step_start, std::chrono::milliseconds cap) {
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - step_start);
  std::this_thread::sleep_for(std::min(took, cap));
}

// "{:.1?}"-style duration: one decimal and its unit.
std::string elapsed_text(Clock::duration d) {
  const double us = std::chrono::duration<double, std::micro>(d).count();
  if (us >= 1'000'000.0) return fmt::format("{:.1f}s", us / 1'000'000.0);
  if (us >= 1'000.0) return fmt::format("{:.1f}ms", us / 1'000.0);
  return fmt::format("{:.1f}µs", us);
}

}  // namespace

// PASSIVE copies what it can without waiting for readers or writers. The result row is not
// inspected, so a checkpoint that copied only part of the log still counts as success.
AppResult<void> checkpoint_wal_passive(Database& db) {
  auto lock = db.lock();
  auto stmt = lock->prepare("PRAGMA wal_checkpoint(PASSIVE);");
  if (!stmt) return fail(AppError::database("WAL checkpoint 失败: " + stmt.error().message));
  if (auto row = stmt->step(); !row)
    return fail(AppError::database("WAL checkpoint 失败: " + row.error().message));
  return {};
}

AppResult<std::uint64_t> reclaim_free_pages(Database& db) {
  auto lock = db.lock();
  Connection& conn = lock.conn();
  auto before = get_freelist_count(conn);
  if (!before) return fail(before.error());
  // With 600 free pages one full step leaves 88, and the next call returns 0 here, which ends the
  // caller's loop.
  if (*before <= kFreePageThreshold) return 0;
  auto stmt = conn.prepare(fmt::format("PRAGMA incremental_vacuum({});", kFreePageStep));
  if (!stmt) return fail(AppError::database("增量 vacuum 失败: " + stmt.error().message));
  if (auto ran = stmt->run(); !ran)
    return fail(AppError::database("增量 vacuum 失败: " + ran.error().message));
  stmt = Statement();
  auto after = get_freelist_count(conn);
  if (!after) return fail(after.error());
  // The counts are unsigned, so a free list that grew gives 0 instead of wrapping to a huge
  // number.
  return *after > *before ? 0 : *before - *after;
}

void run_startup_maintenance(const std::shared_ptr<Database>& handle, const MaintenanceLimits& limits) {
  Database& db = *handle;
  auto exiting = [&] { return db.app_exiting(); };

  // The cost back-fill of the whole log runs beside the upkeep, a batch at a time (start-up
  // schedules it); the roll-up below back-fills what it is about to fold first.
  if (auto r = dao::usage_rollup::rollup_and_prune(db, limits.request_log_retention_days); !r) {
    spdlog::warn("Startup rollup_and_prune failed: {}", r.error().display());
  }
  if (exiting()) return;

  if (auto n = dao::access_log::prune_access_logs(db, limits.access_log_retention_days,
                                                  limits.access_log_keep_rows);
      !n) {
    spdlog::warn("Startup prune_access_logs failed: {}", n.error().display());
  } else if (*n > 0) {
    spdlog::info("Startup pruned {} proxy_access_logs rows", *n);
  }
  if (exiting()) return;

  // Body phase.
  {
    const auto phase_start = Clock::now();
    std::uint64_t rows = 0;
    std::uint64_t bytes = 0;
    for (;;) {
      const auto step_start = Clock::now();
      auto outcome =
          dao::access_log::prune_access_log_bodies(db, limits.body_budget_bytes, limits.body_batch_rows);
      if (!outcome) {
        spdlog::warn("Startup access-log body prune failed: {}", outcome.error().display());
        break;
      }
      rows += outcome->rows_cleared;
      bytes += static_cast<std::uint64_t>(outcome->bytes_freed);
      // A batch that clears nothing ends the phase even while still over budget; otherwise the
      // loop would repeat without progress until its time ran out.
      if (outcome->rows_cleared == 0 || !outcome->still_over_budget) break;
      if (auto ok = checkpoint_wal_passive(db); !ok)
        spdlog::debug("Passive WAL checkpoint failed: {}", ok.error().display());
      // Checked only after a batch, so at least one batch is tried however short the budget is.
      if (Clock::now() - phase_start >= limits.phase_budget) {
        spdlog::info("Startup access-log body prune hit its {}s budget; resuming on next launch",
                     std::chrono::duration_cast<std::chrono::seconds>(limits.phase_budget).count());
        break;
      }
      pause_after(step_start, limits.pause_cap);
      // Breaks instead of returning so that the summary below is still logged.
      if (exiting()) break;
    }
    if (rows > 0) {
      spdlog::info("Startup cleared access-log bodies on {} rows ({} MiB) in {}", rows, bytes / 1'048'576,
                   elapsed_text(Clock::now() - phase_start));
    }
  }
  if (exiting()) return;

  // Free-page phase.
  const auto phase_start = Clock::now();
  // Used only for the MiB figure in the last log line; stays 4096 if the query fails.
  std::int64_t page_size = 4096;
  {
    auto lock = db.lock();
    auto v = lock->query_int("PRAGMA page_size;");
    if (v && *v >= 0) page_size = *v;
  }
  if (exiting()) return;
  std::uint64_t pages = 0;
  std::uint64_t steps = 0;
  for (std::uint64_t k = 1;; ++k) {
    const auto step_start = Clock::now();
    auto freed = reclaim_free_pages(db);
    if (!freed) {
      spdlog::warn("Startup incremental vacuum failed: {}", freed.error().display());
      break;
    }
    if (*freed == 0) break;
    pages += *freed;
    steps = k;
    // Sixteen full steps free 8,192 pages; checkpointing at that interval lets log space be reused
    // during a long phase.
    if (k % 16 == 0) {
      if (auto ok = checkpoint_wal_passive(db); !ok)
        spdlog::debug("Passive WAL checkpoint failed: {}", ok.error().display());
    }
    if (Clock::now() - phase_start >= limits.phase_budget) {
      spdlog::info("Startup free-page reclaim hit its {}s budget; resuming on next launch",
                   std::chrono::duration_cast<std::chrono::seconds>(limits.phase_budget).count());
      break;
    }
    pause_after(step_start, limits.pause_cap);
    if (exiting()) break;
  }
  if (pages == 0) return;
  {
    auto lock = db.lock();
    // In WAL mode the database file gets shorter only when the log is checkpointed; TRUNCATE also
    // cuts the log file to zero bytes when it completes.
    auto stmt = lock->prepare("PRAGMA wal_checkpoint(TRUNCATE);");
    AppResult<bool> row = stmt ? stmt->step() : AppResult<bool>(fail(stmt.error()));
    if (!row) {
      spdlog::debug("WAL truncate checkpoint failed: {}",
                    AppError::database("WAL checkpoint 失败: " + row.error().message).display());
    }
  }
  spdlog::info("Startup reclaimed {} free pages ({} MiB) in {} steps, {}", pages,
               static_cast<std::uint64_t>(page_size) * pages / 1'048'576, steps,
               elapsed_text(Clock::now() - phase_start));
}

}  // namespace larkspan::database
