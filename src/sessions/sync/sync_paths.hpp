// Where the session sync reads and writes: Codex's sessions folder, the sync root
// (the user's choice or ~/CodexSync), this computer's device name, and the checks
// that refuse an unusable device name or sync root. Reads the settings and the
// environment; never touches a file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/support/app_error.hpp"
#include "sessions/sync/sync_records.hpp"

namespace larkspan::sessions::sync {

inline constexpr std::string_view kDeviceNameInvalid = "device_name_invalid";
inline constexpr std::string_view kSyncRootInvalid = "sync_root_invalid";

/// Codex's home folder (the settings' override, else CODEX_HOME, else ~/.codex)
/// joined with "sessions".
std::filesystem::path codex_sessions_dir();
/// The home folder joined with "CodexSync".
std::filesystem::path default_sync_root();
/// "~", "~/..." and "~\..." below the home folder; anything else as it is.
std::filesystem::path expand_home(std::string_view text);
/// The canonical form of the path, or of its longest existing parent with the
/// missing components appended; the path as given when nothing resolves.
std::filesystem::path canonicalize_lenient(const std::filesystem::path& path);
/// True when `path` is `base` or lies below it, component by component.
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& base);

/// This computer's name (COMPUTERNAME, else the host name) without a ".local"
/// ending; "Mac" when that is no usable device name.
std::string device_name();
/// Nothing, or the error "device_name_invalid".
AppResult<void> validate_device_name(std::string_view name);
/// Nothing, or the error "sync_root_invalid".
AppResult<void> validate_sync_root(std::string_view text);

/// The inputs of a pass from the settings (an unusable sync root gives the default).
SyncContext resolve_sync_root(const CodexSessionSyncSettings& settings);

}  // namespace larkspan::sessions::sync
