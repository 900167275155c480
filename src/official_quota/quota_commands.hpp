// The official quota's user-interface commands: its status, a refresh on demand
// and the settings save. Registered by the feature record; the status and the save
// run on the blocking pool, the refresh on the async runtime (it waits for the read
// without holding a thread), never on the caller's thread.
#pragma once

#include "base/support/app_error.hpp"
#include "commands/blocking_command.hpp"
#include "commands/command_table.hpp"

namespace larkspan::official_quota {

AppResult<void> register_commands(commands::CommandTable& table, commands::DatabaseSource database);

}  // namespace larkspan::official_quota
