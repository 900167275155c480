// MCP server list of the database (table `mcp_servers`), read for the proxy
// service and the web-search code.
#pragma once

#include "base/support/record.hpp"
#include "database/database.hpp"
#include "settings/app_config/multi_app_config.hpp"

namespace larkspan::database::dao::mcp {

/// Reads one row of "SELECT id, name, server_config, description, homepage,
/// docs, tags, enabled_claude, enabled_codex ..." into (id, server).
AppResult<std::pair<std::string, app_config::McpServer>> read_mcp_server_row(const Statement& row);

/// Every server, ordered by name, then id.
AppResult<record::Map<app_config::McpServer>> get_all_mcp_servers(Database& db);

}  // namespace larkspan::database::dao::mcp
