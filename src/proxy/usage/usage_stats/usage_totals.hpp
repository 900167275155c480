// Totals of the proxy's request-log rows of one Codex thread or one turn:
// request count, cost, token sums and cache-hit percentage. Read-only; takes
// the database lock and answers from the request log's running totals (the
// thread's rows are read once, the first time it is asked for, on a connection
// of their own once the lock is let go).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/support/app_error.hpp"
#include "database/database.hpp"

namespace larkspan::services::usage_stats {

struct UsageTotals {
  std::uint64_t request_count = 0;
  std::string cost_usd = "0.000000";           // six decimals
  std::string official_cost_usd = "0.000000";  // rows of "codex-official"
  std::uint64_t input_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<double> cache_hit_pct;
};

/// A thread's totals and, when a turn was asked for, that turn's.
struct ThreadAndTurn {
  UsageTotals thread;
  std::optional<UsageTotals> turn;
};
/// A read of the figures left for the caller to run without the database lock.
using LaterFigures = std::function<AppResult<ThreadAndTurn>()>;

/// The thread's (and the turn's) totals when they are kept, read under the lock (the batch's
/// own when the caller runs inside one); else the read of the thread they need, which gives
/// them as they stood now, for the caller to run once it let the lock go.
std::variant<ThreadAndTurn, LaterFigures> thread_and_turn_cost(database::Database& db,
                                                               std::string_view thread_id,
                                                               std::optional<std::string_view> turn_id);

/// Rows with data source "proxy" of the thread.
AppResult<UsageTotals> thread_cost(database::Database& db, std::string_view thread_id);
/// Rows with data source "proxy" of the thread and turn.
AppResult<UsageTotals> turn_cost(database::Database& db, std::string_view thread_id,
                                 std::string_view turn_id);

}  // namespace larkspan::services::usage_stats
