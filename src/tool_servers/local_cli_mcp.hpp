// POST /local-cli/mcp: the MCP server through which Codex lists, starts, follows and cancels
// the local command-line agents' tasks. One JSON-RPC request per POST; each tool call becomes
// one call of the local CLI task store (local_cli_tasks.hpp). Keeps no state; never logs a
// task's objective or files.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "proxy/core/http_types.hpp"
#include "proxy/core/proxy_error.hpp"

namespace larkspan::proxy::server {
struct ProxyState;
}

namespace larkspan::tool_servers::local_cli_mcp {

/// The largest request body read, and the refusal of a longer one.
inline constexpr std::size_t kMaxBody = 524'288;
inline constexpr std::string_view kBodyTooLarge = "Local CLI MCP request is too large";

boost::asio::awaitable<proxy::ProxyResult<proxy::core::Reply>> handle_rpc(
    std::shared_ptr<proxy::server::ProxyState> state, proxy::core::Request& request);

}  // namespace larkspan::tool_servers::local_cli_mcp
