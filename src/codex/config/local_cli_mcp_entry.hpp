// The local CLI tools' MCP server entry in Codex's config.toml
// (`mcp_servers."larkspan-local-cli"`, one of the proxy MCP entries), computed on the configuration text:
// installed or refreshed with a takeover base URL, removed without one. An entry
// of that name the program did not write is never changed. Pure text; the caller
// writes the result through the guarded writer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/support/app_error.hpp"

namespace larkspan::codex_config {

inline constexpr std::string_view kLocalCliMcpName = "larkspan-local-cli";

/// The new configuration text, or an MCP settings check error ("Could not parse Codex
/// MCP configuration", "A user-owned larkspan-local-cli MCP entry already exists",
/// "mcp_servers must be a table").
AppResult<std::string> install_mcp_entry(std::string_view text, std::optional<std::string_view> base_url);

}  // namespace larkspan::codex_config
