// The file work of a session sync pass: finding session files and cloud placeholders,
// listing the other devices' folders, and copying one session file so that the longer
// file wins (a diverged destination is kept as a conflict copy first). Blocking; never
// deletes a session file and never writes a destination in place except to append the
// missing tail.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/support/app_error.hpp"
#include "sessions/sync/sync_records.hpp"

namespace larkspan::sessions::sync {

/// Session files and cloud placeholders found below a folder.
struct SessionFileList {
  std::vector<std::filesystem::path> files;
  std::vector<std::filesystem::path> placeholders;
};

enum class CopyDirection { Push, Install };

/// True when the file name marks a conflict copy (it holds ".conflict-").
bool is_conflict_copy(const std::filesystem::path& path);

/// The session files (conflict copies included; callers drop them) and cloud
/// placeholders below `root`, links never followed, the `skip` folder never entered.
SessionFileList scan_session_files(const std::filesystem::path& root,
                                   const std::optional<std::filesystem::path>& skip = std::nullopt);

/// The folders directly inside the sync root that are no links and whose names do not
/// start with ".", sorted by name.
std::vector<std::filesystem::path> device_folders(const std::filesystem::path& sync_root);

/// Copies through a temporary file beside the destination, then renames it over the
/// destination.
AppResult<void> atomic_copy(const std::filesystem::path& source, const std::filesystem::path& destination);

/// Moves the destination aside to "<stem>.conflict-<local time>-<32 hex>.jsonl" beside
/// it, never over an existing file; the new path.
AppResult<std::filesystem::path> conflict_copy_name(const std::filesystem::path& destination);

/// Brings the destination up to the source when the source is longer; counts what it
/// did in the report, and a failure as one of its errors. With `no_links_below`, every
/// folder from it down to the destination is opened without following a link: a link
/// there fails this file ("a symbolic link is not followed here: {path}") and nothing is
/// written through it. Files and folders it makes are owner-only.
void copy_session_file(const std::filesystem::path& source, const std::filesystem::path& destination,
                       CopyDirection direction, const std::string& label, CodexSessionSyncReport& report,
                       const std::optional<std::filesystem::path>& no_links_below = std::nullopt);

}  // namespace larkspan::sessions::sync
