// The local CLI tasks feature as the start-up sequence sees it: its commands and
// the link marks it hands the proxy service (the takeover's MCP entry step and the
// disconnected mark). Called by app/'s list of features; never reaches another feature.
#pragma once

#include "commands/feature.hpp"

namespace larkspan::local_cli_tasks {

commands::Feature feature();

}  // namespace larkspan::local_cli_tasks
