// POST /alpha/search (and its aliases): forwards Codex's hosted web search to the provider's
// own /alpha/search and, when the provider cannot serve it, answers it through the search
// bridge (degraded search). Plugged into the route table by the tool servers' start-up step.
// Never logs a search request's body; both failing, the client gets the upstream's error.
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

namespace larkspan::tool_servers::alpha_search {

boost::asio::awaitable<proxy::core::Reply> alpha_search(std::shared_ptr<proxy::server::ProxyState> state,
                                                        proxy::core::Request& request);

/// The personal route when it applies (falling back to the relay bridge on failure), else the
/// relay bridge.
boost::asio::awaitable<proxy::ProxyResult<proxy::core::Reply>> degraded_search(
    const proxy::core::Headers& headers, const std::shared_ptr<proxy::server::ProxyState>& state,
    proxy::handler_context::HandlerContext& context, const boost::json::value& body,
    std::string_view endpoint, proxy::core::Extensions& extensions);

}  // namespace larkspan::tool_servers::alpha_search
