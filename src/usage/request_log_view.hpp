// Request log view: one page of `proxy_request_logs`, newest first, by keyset
// (creation time, then request id), with the filter record and builder that the
// usage overview and facets share. Called by the `request_logs_list` command on
// the blocking pool. Filter values only ever travel as bound parameters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/support/app_error.hpp"
#include "base/support/record.hpp"
#include "database/database.hpp"

namespace larkspan::request_log_view {

/// The filter of the request log view, the usage overview and the facets.
struct RequestLogListQuery {
  std::optional<std::uint32_t> limit{};
  std::optional<std::int64_t> before_created_at{};
  std::optional<std::string> before_request_id{};
  std::optional<std::string> provider_id{};
  std::optional<std::string> status{};
  std::optional<std::string> model_query{};
  std::optional<std::int64_t> within_seconds{};
  std::optional<std::int64_t> start_at{};
  std::optional<std::int64_t> end_at{};
  std::optional<std::string> source{};
  bool effective_only = false;

  static constexpr auto schema() {
    using namespace record;
    return define("RequestLogListQuery", field("limit", &RequestLogListQuery::limit),
                  field("beforeCreatedAt", &RequestLogListQuery::before_created_at),
                  field("beforeRequestId", &RequestLogListQuery::before_request_id),
                  field("providerId", &RequestLogListQuery::provider_id),
                  field("status", &RequestLogListQuery::status),
                  field("modelQuery", &RequestLogListQuery::model_query),
                  field("withinSeconds", &RequestLogListQuery::within_seconds),
                  field("startAt", &RequestLogListQuery::start_at),
                  field("endAt", &RequestLogListQuery::end_at), field("source", &RequestLogListQuery::source),
                  field("effectiveOnly", &RequestLogListQuery::effective_only).defaulted());
  }
};

/// A bound value of a filter: an integer or a text.
using SqlValue = std::variant<std::int64_t, std::string>;

/// Condition fragments over `proxy_request_logs l` and their values, in placeholder order.
struct LogFilter {
  std::vector<std::string> fragments;
  std::vector<SqlValue> values;

  /// The fragments joined with " AND " (empty when there are none).
  std::string joined() const;
};

/// One row of the usage log as the views show it.
struct RequestLogEntry {
  std::string request_id;
  std::string provider_id;
  std::optional<std::string> provider_name;
  std::string app_type;
  std::string model;
  std::optional<std::string> request_model;
  std::string cost_multiplier = "1";
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint32_t cache_read_tokens = 0;
  std::uint32_t cache_creation_tokens = 0;
  std::string input_cost_usd;
  std::string output_cost_usd;
  std::string cache_read_cost_usd;
  std::string cache_creation_cost_usd;
  std::string total_cost_usd;
  bool is_streaming = false;
  std::uint64_t latency_ms = 0;
  std::optional<std::uint64_t> first_token_ms;
  std::optional<std::uint64_t> duration_ms;
  std::uint16_t status_code = 0;
  std::optional<std::string> error_message;
  std::int64_t created_at = 0;
  std::optional<std::string> data_source;
  std::optional<std::string> pricing_model;
  std::int64_t input_token_semantics = 0;  // read, never shown
  std::optional<bool> pricing_known;

  static constexpr auto schema() {
    using namespace record;
    using E = RequestLogEntry;
    return define("RequestLogEntry", field("requestId", &E::request_id), field("providerId", &E::provider_id),
                  field("providerName", &E::provider_name), field("appType", &E::app_type),
                  field("model", &E::model), field("requestModel", &E::request_model),
                  field("costMultiplier", &E::cost_multiplier), field("inputTokens", &E::input_tokens),
                  field("outputTokens", &E::output_tokens), field("cacheReadTokens", &E::cache_read_tokens),
                  field("cacheCreationTokens", &E::cache_creation_tokens),
                  field("inputCostUsd", &E::input_cost_usd), field("outputCostUsd", &E::output_cost_usd),
                  field("cacheReadCostUsd", &E::cache_read_cost_usd),
                  field("cacheCreationCostUsd", &E::cache_creation_cost_usd),
                  field("totalCostUsd", &E::total_cost_usd), field("isStreaming", &E::is_streaming),
                  field("latencyMs", &E::latency_ms), field("firstTokenMs", &E::first_token_ms).write_null(),
                  field("durationMs", &E::duration_ms).write_null(), field("statusCode", &E::status_code),
                  field("errorMessage", &E::error_message).write_null(), field("createdAt", &E::created_at),
                  field("dataSource", &E::data_source), field("pricingModel", &E::pricing_model),
                  field("pricingKnown", &E::pricing_known));
  }
};

/// A provider choice of the filter.
struct RequestLogProvider {
  std::string id;
  std::optional<std::string> name;
  static constexpr auto schema() {
    using namespace record;
    return define("RequestLogProvider", field("id", &RequestLogProvider::id),
                  field("name", &RequestLogProvider::name).write_null());
  }
};

struct RequestLogPage {
  std::vector<RequestLogEntry> items;
  bool has_more = false;
  std::vector<RequestLogProvider> providers;
  static constexpr auto schema() {
    using namespace record;
    return define("RequestLogPage", field("items", &RequestLogPage::items),
                  field("hasMore", &RequestLogPage::has_more),
                  field("providers", &RequestLogPage::providers));
  }
};

/// The 26 columns of a usage row in the order `request_log_entry_from_row` reads
/// them; `provider_name_column` is "p.name" in the view and "NULL" in the back-fill.
std::string entry_columns(std::string_view row_alias, std::string_view provider_name_column);

/// Reads the 26 columns of `entry_columns` into an entry (pricingKnown absent).
AppResult<RequestLogEntry> request_log_entry_from_row(const database::Statement& row);

/// The condition fragments of the query, in a fixed order; `dedup` adds the
/// session de-duplication condition last.
LogFilter build_filters(const RequestLogListQuery& query, std::int64_t now, bool dedup);

/// Picks how the provider condition of `filter` reads the table. A provider
/// with few rows is read through the provider index; for one with many, the
/// condition is written so that the planner walks the time index instead and
/// stops at the first page (reading all of that provider's rows in random order
/// and sorting them costs far more). Leaves a filter without a provider alone.
AppResult<void> choose_provider_access(database::Connection& conn, LogFilter& filter);

/// Binds the values in order, from placeholder `first` on.
AppResult<void> bind_values(database::Statement& stmt, const std::vector<SqlValue>& values, int first = 1);

/// The page size rule shared by the list views: absent 50, 0 gives 1, above 200 gives 200.
std::uint32_t page_size(std::optional<std::uint32_t> limit);

/// The LIKE pattern of a substring search: "%", the text with "%", "_" and "\" escaped, "%".
std::string like_pattern(std::string_view text);

/// One page of the usage log.
AppResult<RequestLogPage> list_request_logs(database::Database& db, const RequestLogListQuery& query);

}  // namespace larkspan::request_log_view
