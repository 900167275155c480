// Hands the local CLI task store to the /local-cli/mcp tool server: a start-up step
// that installs the tool server's task-store interface over the local CLI tasks
// feature. Called by app/'s list of features; the two features never meet otherwise.
#pragma once

#include "commands/feature.hpp"

namespace larkspan::app {

/// The glue record (no commands, no routes; one start-up step).
commands::Feature local_cli_tool_link();

}  // namespace larkspan::app
