// The user interface's own report commands: the first-frame report. Called by the
// command table; never blocks the main thread.
#pragma once

#include "base/support/app_error.hpp"
#include "commands/command_table.hpp"

namespace larkspan::commands::frontend_commands {

/// Body of `frontend_mounted`: logs the time from page navigation to the
/// first rendered frame when info messages are let through.
void log_first_frame(double elapsed_ms);

/// Binds `frontend_mounted`.
AppResult<void> register_commands(CommandTable& table);

}  // namespace larkspan::commands::frontend_commands
