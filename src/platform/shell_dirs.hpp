// The desktop shell's own configuration folder (Linux stand-in): holds the
// store file `app_paths.json`, the single-instance lock and the command
// bridge's socket. Owner-only: the folder is 0700 and must belong to the
// current user; never follows a symbolic link for it.
#pragma once

#include <filesystem>

#include "base/support/app_error.hpp"

namespace larkspan::platform {

/// `$XDG_CONFIG_HOME/lk-dev`, else `<home>/.config/lk-dev`; always the latter
/// under a test home.
std::filesystem::path shell_config_dir();

/// Creates the folder (and missing parents) with mode 0700 and checks it: a real
/// folder (a link in its place is refused and left as it is), owned by the current
/// user; its mode is narrowed to 0700.
AppResult<void> prepare_private_dir(const std::filesystem::path& dir);

}  // namespace larkspan::platform
