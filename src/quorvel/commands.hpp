// The judge's user-interface commands: status, switches, the own-key connection
// (save and clear), the capability probe, the routing preview and the task
// routing decision log. Handlers hold no state; blocking work runs on the pool.
#pragma once

#include <memory>

#include "base/support/app_error.hpp"
#include "commands/command_table.hpp"
#include "commands/feature.hpp"

namespace larkspan::quorvel {

AppResult<void> register_commands(commands::CommandTable& table, commands::FeatureContext& context);

}  // namespace larkspan::quorvel
