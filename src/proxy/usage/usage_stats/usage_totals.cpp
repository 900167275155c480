#include "proxy/usage/usage_stats/usage_totals.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "database/dao/queries.hpp"

namespace larkspan::services::usage_stats {

namespace {

AppResult<UsageTotals> totals(database::Database& db, std::string_view thread_id,
                              std::optional<std::string_view> turn_id) {
  namespace q = database::dao::queries;
  std::vector<q::SqlValue> params{std::string(thread_id)};
  if (turn_id) params.emplace_back(std::string(*turn_id));
  auto lock = db.lock("lk_dev_lib::services::usage_sessions");
  auto sums =
      q::usage_totals(lock.conn(), turn_id ? "thread_id = ?1 AND turn_id = ?2" : "thread_id = ?1", params);
  if (!sums) return fail(sums.error());
  UsageTotals t;
  t.request_count = sums->request_count;
  t.cost_usd = fmt::format("{:.6f}", sums->total_cost_usd);
  t.official_cost_usd = fmt::format("{:.6f}", sums->official_cost_usd);
  t.input_tokens = sums->input_tokens;
  t.cache_read_tokens = sums->cache_read_tokens;
  t.output_tokens = sums->output_tokens;
  t.cache_hit_pct = sums->cache_hit_pct();
  return t;
}

}  // namespace

AppResult<UsageTotals> thread_cost(database::Database& db, std::string_view thread_id) {
  return totals(db, thread_id, std::nullopt);
}

AppResult<UsageTotals> turn_cost(database::Database& db, std::string_view thread_id,
                                 std::string_view turn_id) {
  return totals(db, thread_id, turn_id);
}

}  // namespace larkspan::services::usage_stats
