// The title view's commands: projects, thread list, generation and apply. Each starts
// its own title app-server on the blocking pool and stops it before answering.
#pragma once

#include "base/support/app_error.hpp"
#include "commands/command_table.hpp"

namespace larkspan::doctor::titles {

/// Registers "doctor_title_projects", "doctor_title_threads", "doctor_title_generate"
/// and "doctor_title_apply".
AppResult<void> register_title_commands(commands::CommandTable& table);

}  // namespace larkspan::doctor::titles
