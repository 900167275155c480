#include "codex/config/quorvel_mcp_entry.hpp"

#include "codex/config/proxy_mcp_entry.hpp"

namespace larkspan::codex_config {

AppResult<std::string> sync_quorvel_mcp_entry(std::string_view text,
                                              std::optional<std::string_view> base_url) {
  static constexpr ProxyMcpEntry kEntry{kQuorvelMcpName, "/quorvel/mcp", 15, {}};
  return sync_proxy_mcp_entry(kEntry, text, base_url);
}

}  // namespace larkspan::codex_config
