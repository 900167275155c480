#include "database/dao/usage_rollup.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <limits>
#include <optional>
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

std::string rollup_statement() {
  const std::string fresh_l = usage_sql::fresh_input_tokens_sql("l");
  const std::string fresh_old = usage_sql::fresh_input_tokens_sql("old");
  const std::string dedup = usage_sql::session_dedup_sql();
  return fmt::format(
      "INSERT OR REPLACE INTO usage_daily_rollups (date, app_type, provider_id, model, request_model, "
      "pricing_model, "
      "request_count, success_count, input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens, "
      "input_token_semantics, total_cost_usd, avg_latency_ms) "
      "SELECT agg.d, agg.a, agg.p, agg.m, agg.rm, agg.pm, "
      "COALESCE(old.request_count, 0) + agg.new_req, "
      "COALESCE(old.success_count, 0) + agg.new_succ, "
      "COALESCE({1}, 0) + agg.new_in, "
      "COALESCE(old.output_tokens, 0) + agg.new_out, "
      "COALESCE(old.cache_read_tokens, 0) + agg.new_cr, "
      "COALESCE(old.cache_creation_tokens, 0) + agg.new_cc, "
      "2, "
      "CAST(ROUND(COALESCE(CAST(old.total_cost_usd AS REAL), 0) + agg.new_cost, 10) AS TEXT), "
      "CASE WHEN COALESCE(old.request_count, 0) + agg.new_req > 0 THEN CAST((COALESCE(old.avg_latency_ms, 0) "
      "* "
      "COALESCE(old.request_count, 0) + agg.new_lat * agg.new_req) / (COALESCE(old.request_count, 0) + "
      "agg.new_req) "
      "AS INTEGER) ELSE 0 END "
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
      "COALESCE(AVG(l.latency_ms), 0) AS new_lat "
      "FROM proxy_request_logs l WHERE l.created_at < ?1 AND {2} "
      "GROUP BY d, a, p, m, rm, pm) agg "
      "LEFT JOIN usage_daily_rollups old ON old.date = agg.d AND old.app_type = agg.a AND old.provider_id = "
      "agg.p "
      "AND old.model = agg.m AND old.request_model = agg.rm AND old.pricing_model = agg.pm",
      fresh_l, fresh_old, dedup);
}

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
    auto stmt = lock->prepare("SELECT COUNT(*) FROM proxy_request_logs WHERE created_at < ?1");
    if (!stmt) return fail(stmt.error());
    if (auto ok = stmt->bind(1, *cutoff); !ok) return fail(ok.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    auto count = stmt->column_int(0);
    if (!count) return fail(count.error());
    if (*count == 0) return 0;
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

  auto lock = db.lock(kTarget);
  Connection& conn = lock.conn();
  auto savepoint = Savepoint::begin(conn, "rollup_prune");
  if (!savepoint) return fail(savepoint.error());
  auto aggregate = [&]() -> AppResult<void> {
    auto stmt = conn.prepare(rollup_statement());
    if (!stmt) return fail(stmt.error());
    if (auto ok = stmt->bind(1, *cutoff); !ok) return ok;
    if (auto ok = stmt->run(); !ok) return fail(ok.error());
    return {};
  };
  if (auto ok = aggregate(); !ok) {
    savepoint->rollback();
    return fail(AppError::database(fmt::format("Rollup aggregation failed: {}", ok.error().message)));
  }
  auto prune = [&]() -> AppResult<std::int64_t> {
    auto stmt = conn.prepare("DELETE FROM proxy_request_logs WHERE created_at < ?1");
    if (!stmt) return fail(stmt.error());
    if (auto ok = stmt->bind(1, *cutoff); !ok) return fail(ok.error());
    return stmt->run();
  };
  auto deleted = prune();
  if (!deleted) {
    savepoint->rollback();
    return fail(AppError::database(fmt::format("Pruning old logs failed: {}", deleted.error().message)));
  }
  if (auto ok = savepoint->release(); !ok) return fail(ok.error());
  if (*deleted > 0) {
    spdlog::info("Rolled up and pruned {} proxy_request_logs (retain={}d)", *deleted, retention_days);
  }
  return static_cast<std::uint64_t>(*deleted);
}

}  // namespace larkspan::database::dao::usage_rollup
