#include "tool_servers/search_context.hpp"

#include "proxy/endpoints/endpoints.hpp"
#include "proxy/server/proxy_state.hpp"

namespace larkspan::tool_servers {

boost::asio::awaitable<proxy::ProxyResult<proxy::handler_context::HandlerContext>> codex_search_context(
    const std::shared_ptr<proxy::server::ProxyState>& state, const proxy::core::Headers& headers,
    const boost::json::value& body) {
  const auto services = state ? proxy::endpoints::endpoints_of(*state) : nullptr;
  auto* snapshots = services && services->sources.snapshots ? services->sources.snapshots() : nullptr;
  if (snapshots == nullptr) co_return proxy::error::fail(proxy::ProxyError::no_providers_configured());
  const auto snapshot = co_await snapshots->current("codex");
  co_return proxy::handler_context::build(*snapshot, services->sources, headers, body, "Codex", "codex");
}

}  // namespace larkspan::tool_servers
