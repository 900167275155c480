// Schema of the local database: table creation at every opening, the
// migration frame from any older version to the current one, the schema
// helpers and the built-in model prices. Identifiers reach SQL text only after
// validate_sql_identifier; every value is a bound parameter.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "database/database.hpp"

namespace larkspan::database::schema {

// ---- helpers (caller holds the lock) ----
AppResult<void> validate_sql_identifier(std::string_view text, std::string_view label);
AppResult<bool> table_exists(Connection& conn, std::string_view table);
AppResult<bool> has_column(Connection& conn, std::string_view table, std::string_view column);
AppResult<bool> has_table(Connection& conn, std::string_view table);
AppResult<bool> column_exists(Connection& conn, std::string_view table, std::string_view column);
AppResult<bool> add_column(Connection& conn, std::string_view table, std::string_view column,
                           std::string_view definition);
AppResult<std::int32_t> get_user_version(Connection& conn);
AppResult<void> set_user_version(Connection& conn, std::int32_t version);
bool read_legacy_setting(Connection& conn, std::string_view key);
AppResult<void> migrate_proxy_config_to_rows(Connection& conn);
/// Column definitions of the current proxy_config layout (a code constant).
std::string_view proxy_config_layout();

// ---- creation ----
AppResult<void> create_tables(Database& db);
AppResult<void> ensure_request_log_indexes(Connection& conn);

// ---- migrations ----
AppResult<void> apply_schema_migrations(Database& db);
AppResult<void> migrate_schema_steps(Connection& conn, std::int32_t version,
                                     const std::filesystem::path& codex_home);

/// True when a stored path names a Codex session ("rollout") file.
bool is_codex_rollout_file(std::string_view path, const std::filesystem::path& codex_home);

// ---- built-in prices ----
struct PriceRow {
  std::string_view model_id;
  std::string_view display_name;
  std::string_view input;
  std::string_view output;
  std::string_view cache_read;
  std::string_view cache_creation;
};

struct PriceRepair {
  PriceRow updated;
  std::string_view old_input;
  std::string_view old_output;
  std::string_view old_cache_read;
  std::string_view old_cache_creation;
};

std::span<const PriceRow> builtin_model_prices();
std::span<const PriceRepair> model_price_repairs();

AppResult<void> seed_model_pricing(Connection& conn);
AppResult<void> repair_model_pricing(Database& db);

}  // namespace larkspan::database::schema
