// Projects the application's MCP server list into Codex's config.toml: every server enabled
// for Codex becomes a `[mcp_servers.<id>]` table marked `_larkspan_managed = true`, a server
// no longer enabled loses the table it was given. Called by the provider switch and update.
// Never overwrites or removes a table without the marker: those belong to the user.
#pragma once

#include <boost/json/value.hpp>
#include <filesystem>
#include <string_view>

#include "base/support/app_error.hpp"
#include "base/support/record.hpp"
#include "base/toml_edit/toml_edit.hpp"
#include "settings/app_config/multi_app_config.hpp"

namespace larkspan::database {
class Database;
}

namespace larkspan::mcp_codex {

/// The marker key of a table this program wrote.
inline constexpr std::string_view kManagedKey = "_larkspan_managed";

/// Reads the servers from the database and projects them into the default Codex home, one
/// by one in the database's order; the first failure ends the operation.
AppResult<void> write_mcp_servers(database::Database& db);

/// The same for a given list and Codex home.
AppResult<void> write_mcp_servers_at(const std::filesystem::path& codex_home,
                                     const record::Map<app_config::McpServer>& servers);

/// The projection of `write_mcp_servers_at` made in a text instead of the live file.
AppResult<std::string> project_mcp_servers_in_text(std::string text,
                                                   const record::Map<app_config::McpServer>& servers);

/// A table whose `_larkspan_managed` is the boolean true.
bool is_managed_entry(const toml_edit::Item& item);

/// Codex's configuration folder exists.
bool codex_dir_exists();

/// The Codex table of one server specification (keys in their fixed order, marker last).
toml_edit::Item server_table(const boost::json::value& spec);

}  // namespace larkspan::mcp_codex
