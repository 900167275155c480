// The tool definitions Codex sees on /local-cli/mcp: inventory, start, status and
// cancel, with their descriptions, input schemas and hints. Built afresh on every
// call; the tool server answers tools/list with them.
#pragma once

#include <boost/json/array.hpp>

namespace larkspan::local_cli_tasks::mcp {

boost::json::array tool_definitions();

}  // namespace larkspan::local_cli_tasks::mcp
