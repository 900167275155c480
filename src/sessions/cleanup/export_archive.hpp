// The clean-up export: chosen items (and the forks of chosen sessions) copied into one
// ZIP archive at the place the user picked, written under "<destination>.part" and put
// in place only when complete. Blocking: the command runs it on the blocking pool.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/zip/zip_writer.hpp"
#include "sessions/cleanup/plan.hpp"
#include "sessions/cleanup/selection.hpp"

namespace larkspan::sessions::cleanup {

/// The destination when it is an absolute path with the extension "zip" (any case)
/// whose parent is an existing folder; else "clean.badDestination".
std::expected<std::filesystem::path, std::string> check_destination(std::string_view given);

/// The requested ids, then the ids of their forks in the same group that the plan has.
std::vector<std::string> expand_descendants(const std::vector<CleanGroup>& groups,
                                            const std::vector<std::string>& requested);

/// Adds one file under `entry_name`, counting the bytes read into the archive.
zip::AddOutcome zip_add_file(zip::ZipWriter& archive, const std::filesystem::path& path,
                             std::string_view entry_name, std::span<char> buffer,
                             const std::atomic<bool>& cancel);

/// Adds a folder tree under `prefix` (entries in name order, links left out); the first
/// outcome other than done ends it.
zip::AddOutcome zip_add_folder(zip::ZipWriter& archive, const std::filesystem::path& folder,
                               const std::string& prefix, std::span<char> buffer,
                               const std::atomic<bool>& cancel);

/// Writes the archive from the exportable entries and fills the result; fails with
/// "clean.exportFailed" when the archive cannot be written or put in place, and with
/// "stopped: the program is exiting" when the exit cut it. Neither leaves the ".part" behind.
std::expected<void, std::string> export_items(const std::filesystem::path& destination,
                                              const std::vector<SelectionEntry>& entries,
                                              const CleanupControl& control, CleanResult& result);

/// The command's work after the gate and the destination check: fresh plan, forks,
/// selection, the exportable split, the archive.
std::expected<CleanResult, std::string> run_export(const CleanHomes& homes,
                                                   const std::vector<std::string>& ids,
                                                   const std::filesystem::path& destination,
                                                   const CleanupControl& control);

}  // namespace larkspan::sessions::cleanup
