#include "tool_servers/routes.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include "proxy/core/proxy_error.hpp"
#include "tool_servers/alpha_search.hpp"
#include "tool_servers/local_cli_mcp.hpp"
#include "tool_servers/search_mcp.hpp"

namespace larkspan::tool_servers {

namespace {

/// Caps a route's body at its handler's own limit while it arrives: a longer body is refused
/// with the handler's answer before the rest of it is read.
void limit_body(proxy::server::RouteTable& routes, proxy::server::RouteName name, std::uint64_t bytes,
                std::string_view refusal) {
  routes.limit_body(name, bytes, [refusal] {
    return proxy::error::into_response(proxy::ProxyError::invalid_request(std::string(refusal)));
  });
}

}  // namespace

void install_routes(proxy::server::RouteTable& routes) {
  using proxy::server::RouteName;
  limit_body(routes, RouteName::SearchMcp, search_mcp::kMaxBody, search_mcp::kBodyTooLarge);
  limit_body(routes, RouteName::LocalCliMcp, local_cli_mcp::kMaxBody, local_cli_mcp::kBodyTooLarge);
  routes.set_handler(RouteName::SearchMcp, proxy::server::adapt_result_handler(&search_mcp::mcp_post));
  routes.set_handler(RouteName::LocalCliMcp, proxy::server::adapt_result_handler(&local_cli_mcp::handle_rpc));
  routes.set_handler(RouteName::AlphaSearch, &alpha_search::alpha_search);
}

}  // namespace larkspan::tool_servers
