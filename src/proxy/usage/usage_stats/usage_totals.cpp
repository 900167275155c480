/*
 * Turns the database layer's token and cost sums into display totals, for a thread, for a turn or
 * for both. Each query goes through `thread_and_turn_cost`, which either has the figures at once
 * under the database lock or hands back a callable that reads them later. `thread_cost` and
 * `turn_cost` run that callable themselves once the lock is gone, so their callers get plain
 * totals or an error.
 */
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
  // Costs leave here as text with six decimals, so a sum of 0.5 becomes "0.500000".
  t.cost_usd = fmt::format("{:.6f}", sums.total_cost_usd);
  t.official_cost_usd = fmt::format("{:.6f}", sums.official_cost_usd);
  t.input_tokens = sums.input_tokens;
  t.cache_read_tokens = sums.cache_read_tokens;
  t.output_tokens = sums.output_tokens;
  t.cache_hit_pct = sums.cache_hit_pct();
  return t;
}

ThreadAndTurn shown(const database::request_log_totals::ThreadFigures& sums) {
  ThreadAndTurn t{shown(sums.thread), std::nullopt};
  if (sums.turn) t.turn = shown(*sums.turn);
  return t;
}

}  // namespace

std::variant<ThreadAndTurn, LaterFigures> thread_and_turn_cost(database::Database& db,
                                                               std::string_view thread_id,
                                                               std::optional<std::string_view> turn_id) {
  namespace running = database::request_log_totals;
  auto lock = db.lock("lk_dev_lib::services::usage_sessions");
  // Running totals: asked at every turn end, they never sum the thread's rows again.
  auto sums = running::figures_or_later(db, lock.conn(), thread_id, turn_id);
  if (auto* kept = std::get_if<running::ThreadFigures>(&sums)) return shown(*kept);
  // The closure owns the read and holds no lock; it is meant to be called after `lock` has gone
  // out of scope with this function's return.
  return LaterFigures([read = std::get<running::LaterRead>(std::move(sums))]() -> AppResult<ThreadAndTurn> {
    auto figures = read.run();
    if (!figures) return fail(figures.error());
    return shown(*figures);
  });
}

namespace {

AppResult<ThreadAndTurn> figures(database::Database& db, std::string_view thread_id,
                                 std::optional<std::string_view> turn_id) {
  auto got = thread_and_turn_cost(db, thread_id, turn_id);  // the lock is let go here
  if (auto* kept = std::get_if<ThreadAndTurn>(&got)) return *kept;
  return std::get<LaterFigures>(got)();
}

}  // namespace

AppResult<UsageTotals> thread_cost(database::Database& db, std::string_view thread_id) {
  auto got = figures(db, thread_id, std::nullopt);
  if (!got) return fail(got.error());
  return got->thread;
}

AppResult<UsageTotals> turn_cost(database::Database& db, std::string_view thread_id,
                                 std::string_view turn_id) {
  auto got = figures(db, thread_id, turn_id);
  if (!got) return fail(got.error());
  // Relies on the figures carrying a turn whenever a turn id was passed in.
  return *got->turn;
}

}  // namespace larkspan::services::usage_stats
