#include "proxy/service/usage_stats/usage_totals.hpp"

#include <fmt/format.h>

namespace larkspan::services::usage_stats {

namespace {

AppResult<UsageTotals> totals(database::Database& db, std::string_view thread_id,
                              std::optional<std::string_view> turn_id) {
  std::string sql =
      "SELECT COUNT(*), COALESCE(SUM(CAST(total_cost_usd AS REAL)), 0), "
      "COALESCE(SUM(CASE WHEN provider_id = 'codex-official' THEN CAST(total_cost_usd AS REAL) ELSE 0 END), 0), "
      "COALESCE(SUM(input_tokens), 0), COALESCE(SUM(cache_read_tokens), 0), COALESCE(SUM(output_tokens), 0), "
      "COALESCE(SUM(CASE WHEN input_token_semantics = 2 THEN cache_read_tokens + input_tokens ELSE input_tokens END), "
      "0) FROM proxy_request_logs WHERE COALESCE(data_source, 'proxy') = 'proxy' AND thread_id = ?1";
  if (turn_id) sql += " AND turn_id = ?2";
  auto lock = db.lock("lk_dev_lib::services::usage_sessions");
  auto stmt = lock->prepare(sql);
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(1, thread_id); !b) return fail(b.error());
  if (turn_id)
    if (auto b = stmt->bind(2, *turn_id); !b) return fail(b.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  UsageTotals t;
  if (!*row) return t;
  auto count = stmt->column_int(0);
  auto cost = stmt->column_real(1);
  auto official = stmt->column_real(2);
  auto input = stmt->column_int(3);
  auto read = stmt->column_int(4);
  auto output = stmt->column_int(5);
  auto prompt = stmt->column_int(6);
  for (const auto* r : {&count, &input, &read, &output, &prompt})
    if (!*r) return fail(r->error());
  if (!cost) return fail(cost.error());
  if (!official) return fail(official.error());
  auto positive = [](std::int64_t v) { return v < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(v); };
  t.request_count = positive(*count);
  t.cost_usd = fmt::format("{:.6f}", *cost);
  t.official_cost_usd = fmt::format("{:.6f}", *official);
  t.input_tokens = positive(*input);
  t.cache_read_tokens = positive(*read);
  t.output_tokens = positive(*output);
  if (*prompt > 0) t.cache_hit_pct = static_cast<double>(t.cache_read_tokens) * 100.0 / static_cast<double>(*prompt);
  return t;
}

}  // namespace

AppResult<UsageTotals> thread_cost(database::Database& db, std::string_view thread_id) {
  return totals(db, thread_id, std::nullopt);
}

AppResult<UsageTotals> turn_cost(database::Database& db, std::string_view thread_id, std::string_view turn_id) {
  return totals(db, thread_id, turn_id);
}

}  // namespace larkspan::services::usage_stats
