// The log file of the program: "lk-dev.log" in the log folder, rotated at
// 20,971,520 bytes, local time stamps, one process-wide maximum level; errors
// are flushed at once, other lines every second. Set up
// by the setup step; every module logs through spdlog's default logger.
#pragma once

#include <filesystem>

#include "base/support/app_error.hpp"

namespace larkspan::app {

/// Largest size of one log file.
inline constexpr std::size_t kLogFileMaxBytes = 20'971'520;

/// Makes the rotating file "lk-dev" in `log_dir` the default logger's only
/// target. Fails when the file cannot be opened.
AppResult<void> open_log_file(const std::filesystem::path& log_dir);

}  // namespace larkspan::app
