// The skills-sync state file `skills-sync.json` in the data folder: reading it
// (defaults for a missing file, the key opened from its protected form, a plain
// key accepted), saving it atomically and owner-only with the key protected, and
// this computer's device name. Blocking file work: callers use the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "skills/sync_records.hpp"

namespace larkspan::skills::state {

std::filesystem::path state_path();

/// The record at `path`; defaults when the file does not exist, and when it could not be
/// parsed: the damaged file is then set aside (`config::set_aside_damaged_state_file`) with a
/// warning. Else (a file that cannot be read, a key that cannot be opened) the path, ": " and
/// the error text.
std::expected<Stored, std::string> read_stored(const std::filesystem::path& path);
/// `read_stored(state_path())`; a failure is "store_unreadable".
std::expected<Stored, SyncError> load_stored();
/// Writes the record (key protected) to `path`; a failure is "io".
std::expected<void, SyncError> save_stored(const Stored& stored, const std::filesystem::path& path);
inline std::expected<void, SyncError> save_stored(const Stored& stored) {
  return save_stored(stored, state_path());
}
/// Deletes the file; a missing file counts as deleted; else "io". A file reached through links
/// keeps its links: the file they lead to is saved with the defaults (no key) instead.
std::expected<void, SyncError> delete_state();

}  // namespace larkspan::skills::state
