// The per-request context of a search (the /alpha/search handler and the web-search tool):
// the serving server's settings snapshot and failover chain for the application "codex",
// client tag "Codex". Reads no database on the network threads (the snapshot is rebuilt on
// the blocking pool when stale).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <memory>

#include "proxy/core/http_types.hpp"
#include "proxy/core/proxy_error.hpp"
#include "proxy/server/handler_context.hpp"

namespace larkspan::proxy::server {
struct ProxyState;
}

namespace larkspan::tool_servers {

boost::asio::awaitable<proxy::ProxyResult<proxy::handler_context::HandlerContext>> codex_search_context(
    const std::shared_ptr<proxy::server::ProxyState>& state, const proxy::core::Headers& headers,
    const boost::json::value& body);

}  // namespace larkspan::tool_servers
