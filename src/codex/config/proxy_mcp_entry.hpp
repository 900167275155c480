// One MCP server entry of the program's in Codex's config.toml that points at a route of
// the local proxy (the judge's, the local CLI tools'), computed on the configuration text:
// installed or refreshed with a takeover base URL, removed without one. An entry of that
// name that the program did not write is never changed. Pure text; the callers write the
// result through the guarded writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/support/app_error.hpp"

namespace larkspan::codex_config {

/// What tells one such entry from another.
struct ProxyMcpEntry {
  std::string_view name;   // the key under mcp_servers
  std::string_view route;  // the proxy route in place of the base URL's "/v1", e.g. "/quorvel/mcp"
  std::int64_t tool_timeout_sec = 0;
  /// The refusal when installing over an entry of that name the user wrote; empty: the
  /// text is returned unchanged instead.
  std::string_view user_owned_refusal;
};

/// The new configuration text, or an MCP settings check error ("Could not parse Codex
/// MCP configuration", "mcp_servers must be a table", or the entry's refusal).
AppResult<std::string> sync_proxy_mcp_entry(const ProxyMcpEntry& entry, std::string_view text,
                                            std::optional<std::string_view> base_url);

}  // namespace larkspan::codex_config
