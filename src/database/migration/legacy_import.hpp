// Import of the legacy `config.json` (MultiAppConfig) into the database:
// providers, MCP servers and common configuration snippets in one transaction,
// all or nothing. Called once per attempt by the setup step.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "database/database.hpp"
#include "settings/app_config/multi_app_config.hpp"

namespace larkspan::database::migration {

AppResult<void> import_legacy_config(Database& db, const app_config::MultiAppConfig& config);

/// Compact JSON text of a value.
AppResult<std::string> to_json_text(const boost::json::value& value);

/// An unsigned sort index as a signed SQL integer; above the signed range fails.
AppResult<std::optional<std::int64_t>> sort_index_param(std::optional<std::uint64_t> value);

}  // namespace larkspan::database::migration
