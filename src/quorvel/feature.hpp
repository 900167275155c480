// The Quorvel judge feature as the start-up sequence sees it: its commands, its
// MCP route, the task routing of the Responses endpoints, the availability test
// the proxy's model lists ask, and its start-up steps (gateway origin, workspace
// decision service, capability probe). Called by app/'s list of features; never
// reaches another feature.
#pragma once

#include "commands/feature.hpp"

namespace larkspan::quorvel {

commands::Feature feature();

}  // namespace larkspan::quorvel
