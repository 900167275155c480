// The nine skills-sync commands of the user interface: status, create, join,
// reveal the key, run, resolve, automatic sync on or off, forget and delete the
// cloud vault. Registered by the skills feature; every failure is the compact JSON
// of a `SyncError`; no error text ever carries the key.
#pragma once

#include "commands/command_table.hpp"

namespace larkspan::skills {

AppResult<void> register_sync_commands(commands::CommandTable& table);

}  // namespace larkspan::skills
