// Usage overview and facets: summary, per-provider, per-model and trend figures
// of a filtered window of the usage log, plus the Codex import counters, and the
// providers present under the same filter. Called by `usage_overview_get` and
// `usage_facets_get` on the blocking pool. Read-only; filter values are bound.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/support/app_error.hpp"
#include "base/support/record.hpp"
#include "database/database.hpp"
#include "usage/request_log_view.hpp"

namespace larkspan::usage_overview {

/// One grouped result row as added to the totals.
struct UsageRowContribution {
  std::int64_t input = 0;
  std::int64_t output = 0;
  std::int64_t cache_read = 0;
  std::int64_t cache_creation = 0;
  std::int64_t requests = 0;
  std::int64_t cost_nanos = 0;
  std::int64_t unpriced = 0;
  bool official = false;
  bool proxy = false;
  bool success = false;
  bool error = false;
};

struct UsageTotals {
  std::uint64_t requests = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_creation_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::optional<double> cache_hit_rate;
  std::string estimated_cost_usd = "0";
  std::string official_cost_usd = "0";
  std::uint64_t unpriced_requests = 0;
  std::uint64_t proxy_requests = 0;
  std::uint64_t session_requests = 0;
  std::uint64_t success_requests = 0;
  std::uint64_t error_requests = 0;

  void add_row(const UsageRowContribution& row);

  // The two costs in nano-dollars, summed exactly; the texts above are written from them.
  __int128 estimated_cost_nanos = 0;
  __int128 official_cost_nanos = 0;

  static constexpr auto schema() {
    using namespace record;
    using T = UsageTotals;
    return define(
        "UsageTotals", field("requests", &T::requests), field("inputTokens", &T::input_tokens),
        field("outputTokens", &T::output_tokens), field("cacheReadTokens", &T::cache_read_tokens),
        field("cacheCreationTokens", &T::cache_creation_tokens), field("totalTokens", &T::total_tokens),
        field("cacheHitRate", &T::cache_hit_rate).write_null(),
        field("estimatedCostUsd", &T::estimated_cost_usd), field("officialCostUsd", &T::official_cost_usd),
        field("unpricedRequests", &T::unpriced_requests), field("proxyRequests", &T::proxy_requests),
        field("sessionRequests", &T::session_requests), field("successRequests", &T::success_requests),
        field("errorRequests", &T::error_requests));
  }
};

struct UsageGroup {
  std::string id;
  std::optional<std::string> name;
  UsageTotals totals;
};

struct UsageTrendPoint {
  std::int64_t start_at = 0;
  UsageTotals totals;
};

struct UsageSyncInfo {
  std::optional<std::int64_t> last_synced_at;
  std::uint64_t files = 0;
  std::uint64_t records = 0;
  static constexpr auto schema() {
    using namespace record;
    return define("UsageSyncInfo", field("lastSyncedAt", &UsageSyncInfo::last_synced_at),
                  field("files", &UsageSyncInfo::files), field("records", &UsageSyncInfo::records));
  }
};

struct UsageOverview {
  UsageTotals summary;
  std::vector<UsageTrendPoint> trend;
  std::int64_t interval_seconds = 3600;
  std::vector<UsageGroup> providers;
  std::vector<UsageGroup> models;
  UsageSyncInfo sync;
};

struct UsageFacetProvider {
  std::string id;
  std::optional<std::string> name;
  static constexpr auto schema() {
    using namespace record;
    return define("UsageFacetProvider", field("id", &UsageFacetProvider::id),
                  field("name", &UsageFacetProvider::name));
  }
};

struct UsageFacets {
  std::vector<UsageFacetProvider> providers;
  static constexpr auto schema() {
    using namespace record;
    return define("UsageFacets", field("providers", &UsageFacets::providers));
  }
};

/// The JSON forms (groups and trend points carry the totals' keys flattened).
boost::json::value to_json(const UsageOverview& overview);

/// The text as a base-10 signed 64-bit number, no trimming; none otherwise.
std::optional<std::int64_t> parse_synced_at(const std::optional<std::string>& text);

/// The trend bucket size of a window span in seconds.
std::int64_t bucket_interval(std::int64_t span);

AppResult<UsageOverview> query_overview(database::Database& db,
                                        const request_log_view::RequestLogListQuery& query);
AppResult<UsageFacets> query_facets(database::Database& db,
                                    const request_log_view::RequestLogListQuery& query);

/// Splits at "," and trims each part, dropping empty parts.
std::vector<std::string> parse_comma_list(const std::optional<std::string>& text);

}  // namespace larkspan::usage_overview
