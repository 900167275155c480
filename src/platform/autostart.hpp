// Launch at login (Linux stand-in for the Windows Run registry values): one XDG
// autostart entry per login item, `<name>.desktop` in `$XDG_CONFIG_HOME/autostart`
// (else `~/.config/autostart`). An entry with "Hidden=true" or
// "X-GNOME-Autostart-enabled=false" counts as switched off, like a disabled
// approval value. Called by the launch-at-login module; never writes another item's file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/support/app_error.hpp"

namespace larkspan::platform {

/// The autostart folder.
std::filesystem::path autostart_dir();
/// The entry file of a login item.
std::filesystem::path autostart_entry_path(std::string_view name);

/// True when the item's entry exists and is not switched off.
AppResult<bool> autostart_is_enabled(std::string_view name);
/// Writes the item's entry starting `executable` (atomically).
AppResult<void> autostart_enable(std::string_view name, const std::filesystem::path& executable);
/// Removes the item's entry; a missing entry counts as removed.
AppResult<void> autostart_disable(std::string_view name);

}  // namespace larkspan::platform
