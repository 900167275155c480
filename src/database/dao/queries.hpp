// Single-row queries that other subsystems run on the program's database (and
// one on Codex's memory database): the statement, its parameters and the row
// read by position into a small record. Filters and fragments that callers
// pass in are code constants of the caller, never user text; every value is a
// bound parameter. The caller holds the lock (Database::lock) for the call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "database/database.hpp"

namespace larkspan::database::dao::queries {

/// A value bound to a caller's filter.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string>;

/// The official provider's id in request logs.
inline constexpr std::string_view kOfficialProviderId = "codex-official";

// ---- usage overview and totals ----
AppResult<std::int64_t> count_usage_files(Connection& conn);
AppResult<std::optional<std::string>> get_last_synced_at(Connection& conn);
AppResult<std::int64_t> count_session_request_logs(Connection& conn);

struct UsageSpan {
  std::optional<std::int64_t> earliest;
  std::optional<std::int64_t> latest;
};
/// `filter` is a condition over the alias `l`.
AppResult<UsageSpan> overview_span(Connection& conn, std::string_view filter,
                                   std::span<const SqlValue> params);

/// The sums over the proxy's request-log rows that every usage view shows.
struct UsageTotals {
  std::uint64_t request_count = 0;
  double total_cost_usd = 0;
  double official_cost_usd = 0;  // rows of the official provider
  std::uint64_t input_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t output_tokens = 0;
  /// Prompt tokens: the input, plus the cache reads where a row's input leaves them out.
  std::uint64_t prompt_tokens = 0;

  /// Cache reads per prompt token in percent; none without prompt tokens.
  std::optional<double> cache_hit_pct() const;
};
/// The seven aggregates a `UsageTotals` is read from, in its order (count, cost, official
/// cost, input, cache reads, output, prompt tokens), for a SELECT over `proxy_request_logs`.
const std::string& usage_totals_columns();
/// The `UsageTotals` of a row whose columns from `first` on are `usage_totals_columns()`.
AppResult<UsageTotals> read_usage_totals(const Statement& row, int first = 0);

/// The one reader of usage totals: proxy rows under `filter` (a code constant such as
/// "thread_id = ?1 AND turn_id = ?2" whose placeholders take `params`).
AppResult<UsageTotals> usage_totals(Connection& conn, std::string_view filter,
                                    std::span<const SqlValue> params);

// ---- model pricing ----
struct PricingRow {
  std::string input;
  std::string output;
  std::string cache_read;
  std::string cache_creation;
};
/// Case-insensitive id match, preferring the same case.
AppResult<std::optional<PricingRow>> exact_price(Connection& conn, std::string_view model_id);
/// Shortest id that continues the base with a dash.
AppResult<std::optional<PricingRow>> prefix_price(Connection& conn, std::string_view base_id);

// ---- official quota ----
AppResult<double> official_cost_since(Connection& conn, std::int64_t window_start);

// ---- Codex usage import ----
struct UsageFileRow {
  std::int64_t size = 0;
  std::string modified;
  std::string parsed_usage;
  bool pending = false;
};
AppResult<std::optional<UsageFileRow>> usage_file(Connection& conn, std::string_view path);

// ---- usage log writer ----
struct StoredUsage {
  std::optional<std::string> data_source;
  std::string app_type;
  std::string provider_id;
  std::string model;
  std::int64_t input_token_semantics = 0;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cache_read_tokens = 0;
  std::int64_t cache_creation_tokens = 0;
  std::int64_t status_code = 0;
};
AppResult<std::optional<StoredUsage>> find_usage_by_request_id(Connection& conn, std::string_view request_id);

// ---- official first ----
struct ThreadOfficialState {
  std::optional<std::string> latest_provider;
  bool official_answered = false;
};
AppResult<ThreadOfficialState> thread_official_state(Connection& conn, std::string_view thread_id);

// ---- provider health ----
/// Consecutive failures so far; no row or any failure counts 0.
std::uint32_t consecutive_failures(Connection& conn, std::string_view provider_id, std::string_view app_type);

// ---- tray ----
AppResult<bool> recent_access_failures(Connection& conn, std::int64_t since_ms);

// ---- Codex memory database ----
struct MemoryJobFailure {
  std::optional<std::int64_t> finished_at;
  std::string last_error;
};
/// On a connection to Codex's memory database; `join` and `condition` are the
/// caller's code constants.
AppResult<std::optional<MemoryJobFailure>> latest_failed_memory_job(Connection& conn, std::string_view join,
                                                                    std::string_view condition,
                                                                    std::string_view kind);

/// Binds caller filter values from ?first on.
AppResult<void> bind_values(Statement& stmt, std::span<const SqlValue> params, int first = 1);

}  // namespace larkspan::database::dao::queries
