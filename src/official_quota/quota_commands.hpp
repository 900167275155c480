// The official quota's user-interface commands: its status, a refresh on demand
// and the settings save. Registered by the feature record; every body runs on
// the blocking pool, never on the caller's thread.
#pragma once

#include "base/support/app_error.hpp"
#include "commands/blocking_command.hpp"
#include "commands/command_table.hpp"

namespace larkspan::official_quota {

AppResult<void> register_commands(commands::CommandTable& table, commands::DatabaseSource database);

}  // namespace larkspan::official_quota
