// The request-log writer: one row of `proxy_request_logs` per relayed reply
// (priced with exact decimals) or per failed request, with the rules for
// repeated and colliding request ids. Blocking: callers run it on the
// blocking pool. Never stores a URL or a credential; never logs a body.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/support/app_error.hpp"
#include "database/database.hpp"
#include "proxy/usage/cost.hpp"
#include "proxy/usage/decimal.hpp"
#include "proxy/usage/parser.hpp"

namespace larkspan::proxy::usage::logger {

/// The request's turn metadata, in this order.
struct TurnMetadata {
  std::optional<std::string> session_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> project_dir;
  std::optional<std::string> request_kind;
  std::optional<std::string> agent_name;
  std::optional<std::string> thread_source;
  std::optional<std::string> turn_trigger;
};

/// One row of `proxy_request_logs` (written by position ?1 to ?28).
struct UsageLogRow {
  std::string request_id;
  std::string provider_id;
  std::string app_type;
  std::string model;
  std::string request_model;
  /// The name the row was priced by; none (NULL) for the model itself.
  std::optional<std::string> pricing_model;
  UsageTokens usage;
  std::optional<UsageCosts> costs;  // none: "0" five times
  std::string cost_multiplier = "1";
  std::uint64_t latency_ms = 0;
  std::optional<std::uint64_t> first_token_ms;
  std::uint16_t status_code = 0;
  std::optional<std::string> error_message;
  TurnMetadata turn;
  std::optional<std::string> provider_type;
  bool is_streaming = false;
  /// When the row's reply ended, in seconds since the epoch, taken where it ended (0: the
  /// insert's time).
  std::int64_t created_at = 0;
};

/// The cost multiplier and the pricing mode ("response" or "request") of a request.
struct CostSettings {
  Decimal multiplier = Decimal::from_integer(1);
  std::string mode = "response";
};

/// The input of the price-and-write step.
struct UsageLogRequest {
  std::optional<std::uint64_t> first_token_ms;
  std::string request_id;
  std::string provider_id;
  std::string app_type;
  std::string model;
  std::string request_model;
  std::string pricing_model;
  UsageTokens usage;
  TurnMetadata turn;
  std::optional<std::string> provider_type;
  Decimal cost_multiplier = Decimal::from_integer(1);
  std::uint64_t latency_ms = 0;
  std::uint16_t status_code = 0;
  bool is_streaming = false;
  /// When the reply ended (seconds since the epoch; 0: the insert's time).
  std::int64_t created_at = 0;
};

/// One failed request without usage.
struct FailedRequestLog {
  std::string request_id;
  std::string provider_id;
  std::string app_type;
  std::string model;
  std::optional<std::string> error_message;
  TurnMetadata turn;
  std::optional<std::string> provider_type;
  std::uint64_t latency_ms = 0;
  std::uint16_t status_code = 0;
  bool is_streaming = false;
  /// When the request failed (seconds since the epoch; 0: the insert's time).
  std::int64_t created_at = 0;
};

/// The wall clock in seconds since the epoch, as a row's `created_at` holds it.
std::int64_t epoch_seconds(std::chrono::system_clock::time_point at = std::chrono::system_clock::now());

/// The multiplier and pricing mode: the application row's defaults, then the
/// provider's own settings. Never fails (USG-003 warnings, defaults).
CostSettings resolve_cost_multiplier(database::Database& db, std::string_view provider_id,
                                     std::string_view app_type);

/// The model's four prices; none when it has no price.
AppResult<std::optional<ModelPrices>> load_model_prices(database::Database& db, std::string_view model);

/// Prices the usage and writes the row; returns the row as built.
AppResult<UsageLogRow> price_usage_row(database::Database& db, const UsageLogRequest& request);
/// The same with the pricing model's prices already read (none: the model has no price).
AppResult<UsageLogRow> price_usage_row(database::Database& db, const UsageLogRequest& request,
                                       const std::optional<ModelPrices>& prices);

/// Writes a row unless the same usage is already stored under its id (see the collision rules).
AppResult<void> insert_usage_row(database::Database& db, UsageLogRow row);

/// The row of a failed request: zero tokens, costs "0", multiplier "1.0", priced by its model
/// (no pricing model of its own).
AppResult<void> write_failed_request_row(database::Database& db, const FailedRequestLog& log);

/// The collision fallback key of a row.
std::string collision_key(const UsageLogRow& row);

}  // namespace larkspan::proxy::usage::logger
