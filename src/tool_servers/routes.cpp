#include "tool_servers/routes.hpp"

#include "tool_servers/alpha_search.hpp"
#include "tool_servers/local_cli_mcp.hpp"
#include "tool_servers/search_mcp.hpp"

namespace larkspan::tool_servers {

void install_routes(proxy::server::RouteTable& routes) {
  using proxy::server::RouteName;
  routes.set_handler(RouteName::SearchMcp, proxy::server::adapt_result_handler(&search_mcp::mcp_post));
  routes.set_handler(RouteName::LocalCliMcp, proxy::server::adapt_result_handler(&local_cli_mcp::handle_rpc));
  routes.set_handler(RouteName::AlphaSearch, &alpha_search::alpha_search);
}

}  // namespace larkspan::tool_servers
