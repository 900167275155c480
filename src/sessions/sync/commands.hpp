// The session sync's commands (save settings, run a pass, show the state) and its
// start-up step (the trigger channel and the background task). Glue between the
// command table and the pass; never runs a pass outside the pass lock.
#pragma once

#include "commands/feature.hpp"

namespace larkspan::sessions::sync {

AppResult<void> register_commands(commands::CommandTable& table, commands::FeatureContext& context);

/// The start-up step: creates the trigger channel and starts the task once per process.
void start(commands::FeatureContext& context);

}  // namespace larkspan::sessions::sync
