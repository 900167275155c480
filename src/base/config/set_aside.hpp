// Moving an unreadable data file aside: `<file>.corrupt-<UTC time>` next to it, so
// that a fresh file can take its place and the damaged one stays for inspection.
// Called by the stores that start empty after a damaged file (device key, local CLI
// tasks, workspace launches). Never deletes anything.
#pragma once

#include <filesystem>
#include <system_error>

namespace larkspan::config {

/// Where a damaged file goes aside now: `<path>.corrupt-YYYYMMDDTHHMMSSZ`.
std::filesystem::path damaged_file_aside_path(const std::filesystem::path& path);

/// The path the file was moved to (`damaged_file_aside_path`); `error` is set when the rename
/// failed.
std::filesystem::path set_aside_damaged_file(const std::filesystem::path& path, std::error_code& error);

}  // namespace larkspan::config
