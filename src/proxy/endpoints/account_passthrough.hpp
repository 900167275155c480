// The account passthrough: Codex's ChatGPT account calls under /backend-api/
// forwarded to the ChatGPT back end with filtered headers, analytics kept local
// in privacy mode, the local login attached on the plug-in MCP path, and only the
// remote-control WebSocket allowed to upgrade (relayed byte for byte, closed
// when the proxy stops). Called by the proxy route "/backend-api/{*rest}"; never
// forwards a foreign ChatGPT credential and never logs a token.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/core/http_types.hpp"
#include "proxy/server/proxy_state.hpp"

namespace larkspan::proxy::account_passthrough {

/// The ChatGPT back end's origin (scheme and host, no path).
inline constexpr std::string_view kChatgptOrigin = "https://chatgpt.com";
/// The takeover's placeholder credential; never a remote-control credential.
inline constexpr std::string_view kTakeoverPlaceholder = "FHJLX_BVRKMKC";
inline constexpr std::size_t kBodyLimit = 4'194'304;
inline constexpr std::string_view kRemoteControlPath = "/backend-api/wham/remote/control/server";

/// Per-server settings of the passthrough (kept in the server state's services).
struct PassthroughOptions {
  std::string origin = std::string(kChatgptOrigin);
};

/// Prepares a server's state: the options and the register of upgraded connections.
void install(server::ProxyState& state, PassthroughOptions options = {});

/// The route handler.
boost::asio::awaitable<core::Reply> handle(std::shared_ptr<server::ProxyState> state, core::Request& request);

bool is_analytics_path(std::string_view path);
bool is_plugin_mcp_path(std::string_view path);
bool wants_upgrade(const core::Headers& headers);
bool websocket_upgrade_headers(const core::Headers& headers);
std::optional<std::string> bearer_token(const core::Headers& headers);
/// The upstream URL; none when the path leaves /backend-api/ or has a "." or ".." segment.
std::optional<boost::urls::url> upstream_url(std::string_view origin, std::string_view path,
                                             std::string_view query, bool has_query);
core::Headers forward_request_headers(const core::Headers& headers);
bool relayed_response_header(std::string_view name);

/// The error reply {"error":{"type","message"}} with the log text as its summary.
core::Reply error_reply(std::uint16_t status, std::string_view code, std::string message,
                        std::string log_text);

}  // namespace larkspan::proxy::account_passthrough
