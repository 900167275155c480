// The clean-up commands `codex_clean_scan`, `codex_clean_delete`, `codex_clean_export` and
// `codex_clean_cancel`. Called once by the sessions feature at registration; the bodies
// run their file, database and child work on the blocking pool, never on the caller's thread.
#pragma once

#include "base/support/app_error.hpp"
#include "commands/feature.hpp"

namespace larkspan::sessions::cleanup {

AppResult<void> register_commands(commands::CommandTable& table, commands::FeatureContext& context);

}  // namespace larkspan::sessions::cleanup
