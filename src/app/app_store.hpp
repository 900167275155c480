// The data-folder override kept in the shell's store file `app_paths.json`
// (key `app_config_dir_override`), applied by the setup step. Only ever
// replaces the override slot of the data folder; never creates folders.
#pragma once

#include <filesystem>
#include <optional>

namespace larkspan::app {

/// Reads the override from the store file and installs it (or its absence)
/// as the data folder's override; returns what it installed.
std::optional<std::filesystem::path> apply_app_config_dir_override();

}  // namespace larkspan::app
