// The model-routing commands: show and change the current managed
// connection's model pool. Each reads the route flag, runs its body on the
// blocking pool, fills the prices and answers with the routing view. Never
// changes a pool outside the bodies of the model-routing module.
#pragma once

#include "base/support/app_error.hpp"
#include "commands/command_table.hpp"
#include "providers/takeover/proxy_service.hpp"

namespace larkspan::commands::model_routing {

/// Whether Codex is routed through the local proxy for the current provider (false on failure).
bool route_active(providers::takeover::ProxyService& service);

AppResult<void> register_commands(CommandTable& table);

}  // namespace larkspan::commands::model_routing
