// The cheap check of the data folder: whether a folder kept from an earlier lookup is still
// the one the home and the override give. Callers that keep something per data folder (the
// settings copy) ask on every use; it never builds a path on the way.
#pragma once

#include <cstdint>
#include <filesystem>

namespace larkspan::config {

/// True when `dir` is what get_app_config_dir() gives now.
bool is_app_config_dir(const std::filesystem::path& dir);

/// A number that changes whenever what decides the data folder may have changed: the
/// override, or the home variables as `note_home_variables_changed` reports. A caller that
/// checked its folder at one value need not check again while the value stays.
std::uint64_t data_dir_epoch();

/// Says that LARKSPAN_TEST_HOME, FENNICK_TEST_HOME or HOME were changed in this process.
/// The program never changes them after start; a harness that does calls this after each
/// change, so that the next lookup reads them again.
void note_home_variables_changed();

}  // namespace larkspan::config
