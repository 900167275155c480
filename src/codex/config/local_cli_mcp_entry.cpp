#include "codex/config/local_cli_mcp_entry.hpp"

#include "codex/config/proxy_mcp_entry.hpp"

namespace larkspan::codex_config {

AppResult<std::string> install_mcp_entry(std::string_view text, std::optional<std::string_view> base_url) {
  static constexpr ProxyMcpEntry kEntry{kLocalCliMcpName, "/local-cli/mcp", 30,
                                        "A user-owned larkspan-local-cli MCP entry already exists"};
  return sync_proxy_mcp_entry(kEntry, text, base_url);
}

}  // namespace larkspan::codex_config
