#include "database/dao/usage_rollup.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "database/usage_sql.hpp"

namespace larkspan::database::dao::usage_rollup {

namespace {

constexpr std::string_view kTarget = "lk_dev_lib::database::dao::usage_rollup";

// The instants at which the local clock reads y-m-d h:00:00 (zero, one or two).
std::vector<std::time_t> local_instants(int year, int month, int day, int hour) {
  std::vector<std::time_t> out;
  for (int isdst : {1, 0}) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_isdst = isdst;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) continue;
    std::tm back{};
    if (localtime_r(&t, &back) == nullptr) continue;
    if (back.tm_year == year - 1900 && back.tm_mon == month - 1 && back.tm_mday == day &&
        back.tm_hour == hour && back.tm_min == 0 && back.tm_sec == 0) {
      out.push_back(t);
    }
  }
  return out;
}

// Rows folded per transaction. Deleting a row costs tens of microseconds (every index of the
// log, secure delete), so the size follows the time a batch took: each holds the lock about
// kBatchTarget, and a request that wants the lock meanwhile waits well under 50 ms.
constexpr std::int64_t kFirstBatchRows = 200;
constexpr std::int64_t kMinBatchRows = 50;
constexpr std::int64_t kMaxBatchRows = 5000;
constexpr std::chrono::microseconds kBatchTarget{5'000};
constexpr std::chrono::milliseconds kPauseCap{100};

std::int64_t next_batch_rows(std::int64_t rows, std::chrono::steady_clock::duration took) {
  const auto took_us =
      std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(took).count());
  // At most doubling per batch, so one quick batch does not make the next one long.
  const std::int64_t scaled = rows * kBatchTarget.count() / took_us;
  return std::clamp(std::min(scaled, rows * 2), kMinBatchRows, kMaxBatchRows);
}

// What the current roll-up run has folded, per roll-up key, committed with every batch: the
// roll-up row as it stood before the run (`base_*`) and the run's exact sums (`run_*`), so
// that the stored average latency and cost are computed once from the whole run and a run
// resumed after a stop or crash goes on where it was. `batch_*` and `in_batch` hold the
// current batch only. The table exists only while a run is unfinished.
constexpr std::string_view kCreateProgress =
    "CREATE TABLE IF NOT EXISTS usage_rollup_progress (date TEXT NOT NULL, app_type TEXT NOT NULL, "
    "provider_id TEXT NOT NULL, model TEXT NOT NULL, request_model TEXT NOT NULL, pricing_model TEXT NOT "
    "NULL, base_count NOT NULL, base_avg_latency NOT NULL, base_cost NOT NULL, run_count NOT NULL, "
    "run_latency_sum NOT NULL, run_latency_rows NOT NULL, run_cost NOT NULL, batch_success NOT NULL, "
    "batch_input NOT NULL, batch_output NOT NULL, batch_cache_read NOT NULL, batch_cache_creation NOT NULL, "
    "in_batch INTEGER NOT NULL, "
    "PRIMARY KEY (date, app_type, provider_id, model, request_model, pricing_model))";

// A progress row whose roll-up row no longer holds what the run wrote (changed or removed
// since an unfinished run) starts afresh from the roll-up row as it is.
constexpr std::string_view kDropStaleProgress =
    "DELETE FROM usage_rollup_progress WHERE NOT EXISTS (SELECT 1 FROM usage_daily_rollups r WHERE "
    "r.date = usage_rollup_progress.date AND r.app_type = usage_rollup_progress.app_type AND "
    "r.provider_id = usage_rollup_progress.provider_id AND r.model = usage_rollup_progress.model AND "
    "r.request_model = usage_rollup_progress.request_model AND r.pricing_model = "
    "usage_rollup_progress.pricing_model AND r.request_count = usage_rollup_progress.base_count + "
    "usage_rollup_progress.run_count)";

// The last row of the next batch in (created_at, rowid) order.
constexpr std::string_view kBatchEnd =
    "SELECT created_at, rowid FROM proxy_request_logs WHERE created_at < ?1 ORDER BY created_at, rowid "
    "LIMIT 1 OFFSET ?2";

// The rows of one batch: every row up to (?1 = created_at, ?2 = rowid), and the rows after it,
// up to ?3, that the duplicate check may drop. Those look at proxy rows up to the dedup window
// around them, and the proxy rows this batch deletes are gone for the next one; so they are
// judged now, while every row they may be compared with is still there. The index of the
// rows not written by the proxy finds those without reading the window's proxy rows.
std::string batch_rowids() {
  return "SELECT rowid FROM proxy_request_logs WHERE created_at <= ?1 AND (created_at < ?1 OR rowid <= ?2) "
         "UNION ALL SELECT rowid FROM proxy_request_logs WHERE created_at >= ?1 AND created_at <= ?3 AND "
         "(created_at > ?1 OR rowid > ?2) AND COALESCE(data_source, 'proxy') <> 'proxy'";
}

// Folds the batch's sums into the progress rows (new keys start from the current roll-up row).
std::string fold_batch_statement() {
  return fmt::format(
      "INSERT INTO usage_rollup_progress (date, app_type, provider_id, model, request_model, pricing_model, "
      "base_count, base_avg_latency, base_cost, run_count, run_latency_sum, run_latency_rows, run_cost, "
      "batch_success, batch_input, batch_output, batch_cache_read, batch_cache_creation, in_batch) "
      "SELECT agg.d, agg.a, agg.p, agg.m, agg.rm, agg.pm, COALESCE(old.request_count, 0), "
      "COALESCE(old.avg_latency_ms, 0), COALESCE(CAST(old.total_cost_usd AS REAL), 0), agg.new_req, "
      "agg.lat_sum, agg.lat_rows, agg.new_cost, agg.new_succ, agg.new_in, agg.new_out, agg.new_cr, "
      "agg.new_cc, 1 "
      "FROM (SELECT date(l.created_at, 'unixepoch', 'localtime') AS d, l.app_type AS a, l.provider_id AS p, "
      "l.model AS m, COALESCE(l.request_model, '') AS rm, COALESCE(l.pricing_model, '') AS pm, "
      "COUNT(*) AS new_req, "
      "COALESCE(SUM(CASE WHEN l.status_code >= 200 AND l.status_code < 300 THEN 1 ELSE 0 END), 0) AS "
      "new_succ, "
      "COALESCE(SUM({0}), 0) AS new_in, "
      "COALESCE(SUM(l.output_tokens), 0) AS new_out, "
      "COALESCE(SUM(l.cache_read_tokens), 0) AS new_cr, "
      "COALESCE(SUM(l.cache_creation_tokens), 0) AS new_cc, "
      "COALESCE(SUM(CAST(l.total_cost_usd AS REAL)), 0) AS new_cost, "
      "COALESCE(SUM(l.latency_ms), 0) AS lat_sum, COUNT(l.latency_ms) AS lat_rows "
      "FROM proxy_request_logs l WHERE l.rowid IN ({1}) AND {2} "
      "GROUP BY d, a, p, m, rm, pm) agg "
      "LEFT JOIN usage_daily_rollups old ON old.date = agg.d AND old.app_type = agg.a AND old.provider_id = "
      "agg.p AND old.model = agg.m AND old.request_model = agg.rm AND old.pricing_model = agg.pm "
      "WHERE 1 "
      "ON CONFLICT (date, app_type, provider_id, model, request_model, pricing_model) DO UPDATE SET "
      "run_count = run_count + excluded.run_count, "
      "run_latency_sum = run_latency_sum + excluded.run_latency_sum, "
      "run_latency_rows = run_latency_rows + excluded.run_latency_rows, "
      "run_cost = run_cost + excluded.run_cost, batch_success = excluded.batch_success, "
      "batch_input = excluded.batch_input, batch_output = excluded.batch_output, "
      "batch_cache_read = excluded.batch_cache_read, batch_cache_creation = excluded.batch_cache_creation, "
      "in_batch = 1",
      usage_sql::fresh_input_tokens_sql("l"), batch_rowids(), usage_sql::session_dedup_sql());
}

// Writes the roll-up rows of the batch's keys: counts and tokens added to the row, the cost
// and the average latency from the run's exact sums, combined with the row before the run
// weighted by the request counts.
std::string write_rollups_statement() {
  return fmt::format(
      "INSERT OR REPLACE INTO usage_daily_rollups (date, app_type, provider_id, model, request_model, "
      "pricing_model, request_count, success_count, input_tokens, output_tokens, cache_read_tokens, "
      "cache_creation_tokens, input_token_semantics, total_cost_usd, avg_latency_ms) "
      "SELECT g.date, g.app_type, g.provider_id, g.model, g.request_model, g.pricing_model, "
      "g.base_count + g.run_count, "
      "COALESCE(old.success_count, 0) + g.batch_success, "
      "COALESCE({0}, 0) + g.batch_input, "
      "COALESCE(old.output_tokens, 0) + g.batch_output, "
      "COALESCE(old.cache_read_tokens, 0) + g.batch_cache_read, "
      "COALESCE(old.cache_creation_tokens, 0) + g.batch_cache_creation, "
      "2, "
      "CAST(ROUND(g.base_cost + g.run_cost, 10) AS TEXT), "
      "CASE WHEN g.base_count + g.run_count > 0 THEN CAST((g.base_avg_latency * g.base_count + "
      "COALESCE(CAST(g.run_latency_sum AS REAL) / NULLIF(g.run_latency_rows, 0), 0) * g.run_count) / "
      "(g.base_count + g.run_count) AS INTEGER) ELSE 0 END "
      "FROM usage_rollup_progress g LEFT JOIN usage_daily_rollups old ON old.date = g.date AND old.app_type "
      "= "
      "g.app_type AND old.provider_id = g.provider_id AND old.model = g.model AND old.request_model = "
      "g.request_model AND old.pricing_model = g.pricing_model WHERE g.in_batch = 1",
      usage_sql::fresh_input_tokens_sql("old"));
}

struct BatchEnd {
  std::int64_t created_at;
  std::int64_t rowid;
  std::int64_t window_end;  // the last created_at of the rows judged early
  bool last;
};

AppResult<BatchEnd> next_batch_end(Connection& conn, std::int64_t cutoff, std::int64_t rows) {
  auto stmt = conn.prepare(kBatchEnd);
  if (!stmt) return fail(stmt.error());
  if (auto ok = stmt->bind_all(cutoff, rows - 1); !ok) return fail(ok.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return BatchEnd{cutoff - 1, std::numeric_limits<std::int64_t>::max(), cutoff - 1, true};
  auto created = stmt->column_int(0);
  if (!created) return fail(created.error());
  auto rowid = stmt->column_int(1);
  if (!rowid) return fail(rowid.error());
  const std::int64_t window_end = std::min(*created + usage_sql::kSessionDedupWindowSeconds, cutoff - 1);
  return BatchEnd{*created, *rowid, window_end, false};
}

AppResult<std::int64_t> run_with_batch(Connection& conn, const std::string& sql, const BatchEnd& end) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(stmt.error());
  if (auto ok = stmt->bind_all(end.created_at, end.rowid, end.window_end); !ok) return fail(ok.error());
  return stmt->run();
}

struct BatchOutcome {
  std::int64_t deleted = 0;
  bool last = false;
};

// One batch in one transaction: its sums into the progress and roll-up rows, its rows deleted.
AppResult<BatchOutcome> fold_one_batch(Connection& conn, std::int64_t cutoff, std::int64_t rows, bool first) {
  auto savepoint = Savepoint::begin(conn, "rollup_prune");
  if (!savepoint) return fail(savepoint.error());
  auto body = [&]() -> AppResult<BatchOutcome> {
    if (first) {
      if (auto ok = conn.exec(kCreateProgress); !ok) return fail(ok.error());
      if (auto ok = conn.exec(kDropStaleProgress); !ok) return fail(ok.error());
    }
    auto end = next_batch_end(conn, cutoff, rows);
    if (!end) return fail(end.error());
    auto fold = [&]() -> AppResult<void> {
      if (auto ok = run_with_batch(conn, fold_batch_statement(), *end); !ok) return fail(ok.error());
      auto write = conn.prepare(write_rollups_statement());
      if (!write) return fail(write.error());
      if (auto ok = write->run(); !ok) return fail(ok.error());
      return {};
    };
    if (auto ok = fold(); !ok)
      return fail(AppError::database(fmt::format("Rollup aggregation failed: {}", ok.error().message)));
    auto deleted =
        run_with_batch(conn, "DELETE FROM proxy_request_logs WHERE rowid IN (" + batch_rowids() + ")", *end);
    if (!deleted)
      return fail(AppError::database(fmt::format("Pruning old logs failed: {}", deleted.error().message)));
    const std::string_view finish = end->last
                                        ? "DROP TABLE usage_rollup_progress"
                                        : "UPDATE usage_rollup_progress SET in_batch = 0 WHERE in_batch = 1";
    if (auto ok = conn.exec(finish); !ok) return fail(ok.error());
    return BatchOutcome{*deleted, end->last};
  };
  auto outcome = body();
  if (!outcome) {
    savepoint->rollback();
    return outcome;
  }
  if (auto ok = savepoint->release(); !ok) return fail(ok.error());
  return outcome;
}

// While the batches run, the write-ahead log is checkpointed between them on a connection of
// its own: a checkpoint writes and syncs the file, which can take longer than a batch, and on
// the handle's connection it would hold the lock meanwhile (the handle's commits copy the log
// only far past what one batch writes; see kLogCopyInCommitPages).
class CheckpointBesideTheLock {
 public:
  explicit CheckpointBesideTheLock(const Database& db) {
    if (auto own = Connection::open(db.path()); own) own_ = std::move(*own);
  }

  /// A passive checkpoint (copies what no reader still needs, never waits for the lock).
  void checkpoint() {
    if (!own_.is_open()) return;
    if (auto stmt = own_.prepare("PRAGMA wal_checkpoint(PASSIVE);"); stmt) (void)stmt->step();
  }

 private:
  Connection own_;
};

}  // namespace

AppResult<std::int64_t> rollup_cutoff(std::time_t now, std::int64_t retention_days) {
  std::int64_t span = 0;
  std::int64_t shifted = 0;
  if (__builtin_mul_overflow(retention_days, std::int64_t{86'400}, &span) ||
      __builtin_sub_overflow(static_cast<std::int64_t>(now), span, &shifted)) {
    return fail(AppError::database("rollup cutoff overflow"));
  }
  const std::time_t shifted_t = static_cast<std::time_t>(shifted);
  std::tm local{};
  if (localtime_r(&shifted_t, &local) == nullptr) return fail(AppError::database("rollup cutoff overflow"));
  // The following calendar day (mktime normalises the day of month).
  std::tm next{};
  next.tm_year = local.tm_year;
  next.tm_mon = local.tm_mon;
  next.tm_mday = local.tm_mday + 1;
  next.tm_hour = 12;
  next.tm_isdst = -1;
  if (std::mktime(&next) == static_cast<std::time_t>(-1)) {
    return fail(AppError::database("rollup cutoff next-day overflow"));
  }
  for (int hour : {0, 1}) {
    auto instants = local_instants(next.tm_year + 1900, next.tm_mon + 1, next.tm_mday, hour);
    if (!instants.empty())
      return static_cast<std::int64_t>(*std::min_element(instants.begin(), instants.end()));
  }
  return fail(AppError::database("rollup cutoff fell into DST gap"));
}

AppResult<std::uint64_t> rollup_and_prune(Database& db, std::int64_t retention_days) {
  auto cutoff = rollup_cutoff(std::time(nullptr), retention_days);
  if (!cutoff) return fail(cutoff.error());
  {
    auto lock = db.lock(kTarget);
    auto stmt = lock->prepare("SELECT EXISTS (SELECT 1 FROM proxy_request_logs WHERE created_at < ?1)");
    if (!stmt) return fail(stmt.error());
    if (auto ok = stmt->bind(1, *cutoff); !ok) return fail(ok.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    auto any = stmt->column_int(0);
    if (!any) return fail(any.error());
    if (*any == 0) return 0;
  }
  if (db.app_exiting()) return 0;
  // The rows about to be folded get their costs first, a batch at a time: the proxy's
  // requests reach the database between the batches.
  if (const auto& backfill = db.collaborators().backfill_costs_before) {
    if (auto ok = backfill(db, *cutoff); !ok) {
      spdlog::warn("Pre-prune cost backfill failed, pruning anyway: {}", ok.error().display());
    }
  }
  if (db.app_exiting()) return 0;

  // A batch at a time, each in its own transaction, with a pause after each as long as it
  // took: the proxy's writes get the lock between the batches.
  std::uint64_t deleted = 0;
  std::int64_t batch_rows = kFirstBatchRows;
  CheckpointBesideTheLock checkpoints(db);
  for (bool first = true;; first = false) {
    std::chrono::steady_clock::duration took{};
    AppResult<BatchOutcome> outcome = [&] {
      auto lock = db.lock(kTarget);
      const auto held_from = std::chrono::steady_clock::now();
      auto result = fold_one_batch(lock.conn(), *cutoff, batch_rows, first);
      took = std::chrono::steady_clock::now() - held_from;
      return result;
    }();
    if (!outcome) return fail(outcome.error());
    deleted += static_cast<std::uint64_t>(outcome->deleted);
    if (outcome->last) break;
    batch_rows = next_batch_rows(batch_rows, took);
    const auto pause_start = std::chrono::steady_clock::now();
    checkpoints.checkpoint();
    const auto pause = took - (std::chrono::steady_clock::now() - pause_start);
    if (pause > std::chrono::steady_clock::duration::zero())
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, kPauseCap));
    if (db.app_exiting()) break;
  }
  if (deleted > 0) {
    spdlog::info("Rolled up and pruned {} proxy_request_logs (retain={}d)", deleted, retention_days);
  }
  return deleted;
}

}  // namespace larkspan::database::dao::usage_rollup
