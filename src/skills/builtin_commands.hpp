// The two built-in skills commands: the model-race status and its save. They ask
// the proxy service whether Codex routes through the local proxy and run the skill
// files' work on the blocking pool. Registered by the skills feature.
#pragma once

#include "commands/command_table.hpp"
#include "commands/feature.hpp"

namespace larkspan::skills {

AppResult<void> register_builtin_commands(commands::CommandTable& table, commands::FeatureContext& context);

}  // namespace larkspan::skills
