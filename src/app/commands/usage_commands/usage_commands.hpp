// The user-interface commands of usage statistics: the usage overview and
// facets, the sessions list and the turn-cost switch, the request log, the
// access log with its capture switch and storage statistics, and the Codex
// usage import. Called by the command table; every body runs on the blocking
// pool, never on the caller's thread.
#pragma once

#include "base/support/app_error.hpp"
#include "commands/blocking_command.hpp"
#include "commands/command_table.hpp"

namespace larkspan::commands::usage_commands {

AppResult<void> register_commands(CommandTable& table, DatabaseSource database);

}  // namespace larkspan::commands::usage_commands
