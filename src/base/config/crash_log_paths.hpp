// Where the crash log and the log files go. Until start-up records the data folder
// (set_log_base_dir, once), the base is `<profile>/.lk-dev`, so the earliest failures
// are still logged somewhere.
#pragma once

#include <filesystem>

namespace larkspan::crash_log {

/// Records the log base folder (LOG_BASE_DIR). Only the first call takes effect;
/// true when this call set it.
bool set_log_base_dir(std::filesystem::path dir);

/// The recorded base folder, else `<profile>/.lk-dev` (`./.lk-dev` without a profile folder).
std::filesystem::path get_log_base_dir();

/// The folder `logs` inside the log base folder.
std::filesystem::path get_log_dir();

}  // namespace larkspan::crash_log
