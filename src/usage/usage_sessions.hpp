// Usage sessions: the proxied usage of a time window grouped by Codex thread,
// with paid and official cost, the usage without a thread and the window's
// totals. Called by `usage_sessions_list` on the blocking pool. Counts only rows
// whose data source is "proxy"; read-only; values are bound.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/support/app_error.hpp"
#include "base/support/record.hpp"
#include "database/database.hpp"
#include "usage/request_log_view.hpp"

namespace larkspan::usage_sessions {

struct UsageSessionListQuery {
  std::optional<std::int64_t> within_seconds{};
  std::optional<std::uint32_t> limit{};
  std::optional<std::string> sort{};
  static constexpr auto schema() {
    using namespace record;
    return define("UsageSessionListQuery", field("withinSeconds", &UsageSessionListQuery::within_seconds),
                  field("limit", &UsageSessionListQuery::limit), field("sort", &UsageSessionListQuery::sort));
  }
};

struct UsageSessionItem {
  std::string thread_id;
  std::optional<std::string> thread_name;
  std::optional<std::string> project_dir;
  std::uint64_t requests = 0;
  std::uint64_t error_requests = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_creation_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<double> cache_hit_pct;
  std::string paid_cost_usd;
  std::string official_cost_usd;
  std::vector<std::string> models;
  std::vector<std::string> providers;
  std::int64_t first_at = 0;
  std::int64_t last_at = 0;
  static constexpr auto schema() {
    using namespace record;
    using T = UsageSessionItem;
    return define(
        "UsageSessionItem", field("threadId", &T::thread_id),
        field("threadName", &T::thread_name).write_null(), field("projectDir", &T::project_dir).write_null(),
        field("requests", &T::requests), field("errorRequests", &T::error_requests),
        field("inputTokens", &T::input_tokens), field("cacheReadTokens", &T::cache_read_tokens),
        field("cacheCreationTokens", &T::cache_creation_tokens), field("outputTokens", &T::output_tokens),
        field("cacheHitPct", &T::cache_hit_pct).write_null(), field("paidCostUsd", &T::paid_cost_usd),
        field("officialCostUsd", &T::official_cost_usd), field("models", &T::models),
        field("providers", &T::providers), field("firstAt", &T::first_at), field("lastAt", &T::last_at));
  }
};

struct UnattributedUsage {
  std::uint64_t requests = 0;
  std::string paid_cost_usd = "0.000000";
  std::string official_cost_usd = "0.000000";
  static constexpr auto schema() {
    using namespace record;
    return define("UnattributedUsage", field("requests", &UnattributedUsage::requests),
                  field("paidCostUsd", &UnattributedUsage::paid_cost_usd),
                  field("officialCostUsd", &UnattributedUsage::official_cost_usd));
  }
};

struct UsageSessionList {
  std::vector<UsageSessionItem> items;
  UnattributedUsage unattributed;
  std::string total_paid_cost_usd = "0.000000";
  std::string total_official_cost_usd = "0.000000";
  static constexpr auto schema() {
    using namespace record;
    return define("UsageSessionList", field("items", &UsageSessionList::items),
                  field("unattributed", &UsageSessionList::unattributed),
                  field("totalPaidCostUsd", &UsageSessionList::total_paid_cost_usd),
                  field("totalOfficialCostUsd", &UsageSessionList::total_official_cost_usd));
  }
};

/// Totals of the proxy rows under a condition (the per-turn notice's thread and turn
/// totals come from usage_stats::thread_cost and usage_stats::turn_cost).
struct UsageCostTotals {
  std::optional<double> cache_hit_pct;
  std::string total_cost_usd = "0.000000";
  std::string official_cost_usd = "0.000000";
  std::uint64_t requests = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t output_tokens = 0;
};

/// The shared totals query; the caller holds the lock. `condition` is a code
/// constant whose placeholders take `values` in order.
AppResult<UsageCostTotals> sum_usage(database::Connection& conn, std::string_view condition,
                                     const std::vector<request_log_view::SqlValue>& values);

AppResult<UsageSessionList> list_sessions(database::Database& db, const UsageSessionListQuery& query);

}  // namespace larkspan::usage_sessions
