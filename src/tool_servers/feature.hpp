// The tool servers as a feature of the program: the routes /mcp, /local-cli/mcp and
// /alpha/search on every proxy server, and the official account's answers the personal search
// route uses. Only start-up (app/) includes this.
#pragma once

#include "commands/feature.hpp"
#include "tool_servers/official_account.hpp"

namespace larkspan::tool_servers {

commands::Feature feature(OfficialAccount official);

}  // namespace larkspan::tool_servers
