// Where the program keeps its files: the home folder, the data folder and the
// names of the files several modules share. Plain functions; the only state is
// the data-folder override that start-up writes.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/config/file_access.hpp"
#include "base/support/app_error.hpp"

namespace larkspan::config {

/// Name of the data folder inside the home folder.
inline constexpr std::string_view kDataDirName = ".lk-dev";

/// The user's profile folder ($HOME, else the account's home in the user database);
/// none when neither is available. The test-home variables do not apply here.
std::optional<std::filesystem::path> get_profile_dir();

/// Home folder: LARKSPAN_TEST_HOME, then FENNICK_TEST_HOME (trimmed, when not blank),
/// else the profile folder, else "." with a warning. Never fails.
std::filesystem::path get_home_dir();

/// Replaces the data-folder override (APP_CONFIG_DIR_OVERRIDE). Only start-up calls this:
/// with the configured folder when it exists, otherwise with nothing.
void set_app_config_dir_override(std::optional<std::filesystem::path> dir);

/// The current data-folder override, if any.
std::optional<std::filesystem::path> get_app_config_dir_override();

/// The data folder: the override, else `<home>/.lk-dev`. Never fails; never creates it.
std::filesystem::path get_app_config_dir();

/// `config.json` in the data folder (the legacy configuration).
std::filesystem::path get_app_config_path();

/// `lk-dev.db` in the data folder.
std::filesystem::path get_database_path();

/// Creates the folder and all missing parents; an existing folder is success and keeps its
/// mode. Every folder it makes is 0700 whatever the umask (see `FileAccess`; a folder where
/// the user chose to save gets 0777 less the umask). Failure: `Io` with the folder's path.
AppResult<void> ensure_dir(const std::filesystem::path& dir, FileAccess access = FileAccess::OwnerOnly);

/// The path with `suffix` appended to its last component (`lk-dev.db` + "-wal" -> `lk-dev.db-wal`).
std::filesystem::path path_with_suffix(const std::filesystem::path& path, std::string_view suffix);

/// Narrows access to the owner: 0600 for a regular file, 0700 for a folder; symbolic
/// links and anything else are left alone. Failures are ignored; always success.
AppResult<void> restrict_file_access(const std::filesystem::path& path);

}  // namespace larkspan::config
