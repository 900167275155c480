// Model pricing lookup: finds a model's row in `model_pricing` even when the
// name carries a routing path, vendor prefix, date or version suffix, effort
// suffix or Claude-style alias. Called by the usage logger with the database
// lock held. Never changes the database; never places caller text into SQL.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/support/app_error.hpp"
#include "database/sqlite.hpp"

namespace larkspan::services::usage_stats {

/// The four price texts as stored: input, output, cache read, cache creation.
struct PricingRow {
  std::string input;
  std::string output;
  std::string cache_read;
  std::string cache_creation;
};

/// True for an empty name and for "null", "none", "unknown" in any letter case.
bool is_unknown_model(std::string_view model);

/// The normalised name (path, colon suffix, at signs, case, "[1m]" markers).
std::string normalize_model_name(std::string_view model);

/// The candidate names tried for a model, in order.
std::vector<std::string> pricing_candidates(std::string_view model);

/// The price row of the model, none when it has no price. The caller holds the database lock.
AppResult<std::optional<PricingRow>> lookup_model_pricing(database::Connection& conn, std::string_view model);

}  // namespace larkspan::services::usage_stats
