// The cheap check of the data folder: whether a folder kept from an earlier lookup is still
// the one the home and the override give. Callers that keep something per data folder (the
// settings copy) ask on every use; it never builds a path on the way.
#pragma once

#include <filesystem>

namespace larkspan::config {

/// True when `dir` is what get_app_config_dir() gives now.
bool is_app_config_dir(const std::filesystem::path& dir);

}  // namespace larkspan::config
