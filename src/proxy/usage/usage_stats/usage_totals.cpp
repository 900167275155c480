#include "proxy/usage/usage_stats/usage_totals.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "database/dao/queries.hpp"
#include "database/request_log_totals.hpp"

namespace larkspan::services::usage_stats {

namespace {

UsageTotals shown(const database::dao::queries::UsageTotals& sums) {
  UsageTotals t;
  t.request_count = sums.request_count;
  t.cost_usd = fmt::format("{:.6f}", sums.total_cost_usd);
  t.official_cost_usd = fmt::format("{:.6f}", sums.official_cost_usd);
  t.input_tokens = sums.input_tokens;
  t.cache_read_tokens = sums.cache_read_tokens;
  t.output_tokens = sums.output_tokens;
  t.cache_hit_pct = sums.cache_hit_pct();
  return t;
}

AppResult<UsageTotals> totals(database::Database& db, std::string_view thread_id,
                              std::optional<std::string_view> turn_id) {
  namespace running = database::request_log_totals;
  auto lock = db.lock("lk_dev_lib::services::usage_sessions");
  // Running totals: asked at every turn end, they never sum the thread's rows again.
  auto sums = turn_id ? running::turn_totals(db, lock.conn(), thread_id, *turn_id)
                      : running::thread_totals(db, lock.conn(), thread_id);
  if (!sums) return fail(sums.error());
  return shown(*sums);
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
