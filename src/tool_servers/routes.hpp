// The tool servers' proxy routes: POST /mcp (web search), POST /local-cli/mcp and POST
// /alpha/search, each with its aliases, handed to a server's route table. The server never
// learns which feature registered them.
#pragma once

#include "proxy/server/route_table.hpp"

namespace larkspan::tool_servers {

void install_routes(proxy::server::RouteTable& routes);

}  // namespace larkspan::tool_servers
