// The data-folder check of start-up and the blocking start-up failure dialogs
// in four languages (English, Japanese, Traditional and Simplified Chinese).
// Called by the setup step on the main thread before the event loop runs.
// A failure here ends the process with exit code 1; nothing is deleted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/support/app_error.hpp"

namespace larkspan::app {

/// The content of one start-up dialog.
struct StartupDialog {
  std::string message;
  std::string_view title;
  std::string_view primary_label;
  std::optional<std::string_view> secondary_label;
};

/// "en", "ja", "zh-TW" or "zh" from the user-interface language; anything
/// other than the last three exactly gives "en".
std::string dialog_language();
std::string dialog_language_for(std::string_view ui_language);

/// Shows the dialog and blocks; true when the primary button was chosen.
bool run_blocking_dialog(const StartupDialog& dialog);

StartupDialog show_startup_error(std::string_view language, std::string_view error, std::string_view folder);
StartupDialog show_data_dir_error(std::string_view language, std::string_view error, std::string_view folder);
StartupDialog migration_failed_dialog(std::string_view language, std::string_view error);

/// The migration dialog in the dialog language; true means Retry.
bool ask_retry_or_exit(const AppError& error);

/// The checks of the data folder: creates it with `logs` and `backups`, narrows
/// the three folders to their owner, and the files in them and the known files
/// beside them too. A link where the default data folder, `logs` or `backups`
/// belongs is a failure; nothing is removed or replaced.
/// The first failure is returned.
AppResult<void> prepare_app_data_dir(const std::filesystem::path& data_dir);

/// Runs the data-folder check; on failure logs it, shows the data-folder
/// dialog and ends the process with exit code 1.
void check_app_data_dir();

/// The same for the shell's own folder (the store file `app_paths.json`, the
/// single-instance lock, the bridge's socket), which must be a real, private
/// folder: run before anything is kept there; the dialog names that folder.
void check_shell_config_dir();

/// The start-up failure path: logs "启动失败: {}", shows the start-up error
/// dialog and ends the process with exit code 1.
[[noreturn]] void fail_startup(const AppError& error);

/// Ends the process at once with `code` after flushing the log and the
/// standard streams (start-up failures, before any clean-up is due).
[[noreturn]] void end_process(int code);

}  // namespace larkspan::app
