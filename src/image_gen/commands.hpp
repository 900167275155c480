// The image page's commands: the save dialog and the save of a generated image,
// the gateway's model list, one generation, and the readiness status. Called
// by the feature record at start-up; the handlers run on the runtime (files and
// the database on the blocking pool, the dialog never on the window thread).
#pragma once

#include "base/support/app_error.hpp"
#include "commands/blocking_command.hpp"
#include "commands/command_table.hpp"

namespace larkspan::image_gen {

/// Binds image_gen_save_dialog, image_gen_save, image_gen_fetch_models,
/// image_gen_generate and image_gen_status.
AppResult<void> register_commands(commands::CommandTable& table, commands::DatabaseSource database);

}  // namespace larkspan::image_gen
