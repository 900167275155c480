// The judge's MCP server entry in Codex's config.toml (`mcp_servers."larkspan-quorvel"`),
// computed on the configuration text: installed or refreshed with a takeover base
// URL, removed without one. An entry of that name that the program did not write
// (another URL, not on the local proxy) is never touched. Pure text; the caller
// writes the result through the guarded writer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/support/app_error.hpp"

namespace larkspan::codex_config {

inline constexpr std::string_view kQuorvelMcpName = "larkspan-quorvel";

/// The new configuration text, or an MCP settings check error ("Could not parse
/// Codex MCP configuration", "mcp_servers must be a table").
AppResult<std::string> sync_quorvel_mcp_entry(std::string_view text,
                                              std::optional<std::string_view> base_url);

}  // namespace larkspan::codex_config
