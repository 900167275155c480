// Keeping an unreadable data file aside: `<file>.corrupt-<UTC time>` next to it, so that a
// fresh file can take its place and the damaged one stays for inspection. Called by the
// stores that start empty after a damaged file (device key, local CLI tasks, workspace
// launches, the state files, the settings, the recovery file of Codex's configuration; the
// last two name their copies with a word of their own). Never deletes anything and never
// replaces a copy made before: the time carries microseconds and a name already taken gets a
// counter. Every copy is owner-only, whatever the damaged file's own mode was.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace larkspan::config {

/// The word between a damaged file's name and the time of its copy.
inline constexpr std::string_view kDamagedCopyWord = ".corrupt-";

/// Where a damaged file goes aside now: `<path><word>YYYYMMDDTHHMMSS.ffffffZ`.
std::filesystem::path damaged_file_aside_path(const std::filesystem::path& path,
                                              std::string_view word = kDamagedCopyWord);

/// Moves the file aside (`damaged_file_aside_path`, never over an existing file) and narrows
/// its mode to 0600. The path it went to; `error` is set when it could not be moved.
std::filesystem::path set_aside_damaged_file(const std::filesystem::path& path, std::error_code& error,
                                             std::string_view word = kDamagedCopyWord);

/// Copies the damaged content of `source` (the file itself, or the one a link at `path`
/// leads to) beside `path`, owner-only, leaving `source` as it is. A copy of the same bytes
/// already kept beside `path` is not made again: its path is returned, so a file that stays
/// damaged across reads leaves one copy. `error` is set when no copy could be made.
std::filesystem::path copy_damaged_file_aside(const std::filesystem::path& path,
                                              const std::filesystem::path& source, std::error_code& error,
                                              std::string_view word = kDamagedCopyWord);

/// The same with the damaged bytes as they were read from the file at `path`.
std::filesystem::path copy_damaged_bytes_aside(const std::filesystem::path& path, std::string_view bytes,
                                               std::error_code& error,
                                               std::string_view word = kDamagedCopyWord);

}  // namespace larkspan::config
