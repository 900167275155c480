// The atomic writer: readers of a state file see either its old or its new content,
// never a mix. Temp file in the target's folder, fsync, rename over the target, fsync
// of the folder. Writes to one target are not serialised here; the file's owner does that.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/config/file_access.hpp"
#include "base/config/link_chain.hpp"
#include "base/support/app_error.hpp"

namespace larkspan::config {

/// Writes `bytes` to `target` atomically, creating missing parent folders (`ensure_dir` with
/// the same access). The temporary file is created 0600 before any byte goes in and gets its
/// final permissions (see `FileAccess`: owner-only unless the caller saves where the user
/// chose) once complete, so an interrupted write never leaves content readable by others.
/// Sleeps up to 150 ms in all when the replacement is refused for a moment, so async callers
/// run it on the blocking pool.
AppResult<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                  FileAccess access = FileAccess::OwnerOnly);

/// The same, applied to the final target of a chain of symbolic links (`follow_link_chain`):
/// the links stay, the file they lead to receives the content.
AppResult<void> write_file_atomic_follow_links(const std::filesystem::path& path, std::string_view bytes,
                                               FileAccess access = FileAccess::OwnerOnly);

/// True for a name the atomic writer gives its temporary files ("{file}.tmp.{pid}.{nanos}.{counter}").
bool is_temp_file_name(std::string_view file_name);

/// Which writers a sweep of temporary files counts as still writing.
enum class TempWriters {
  /// This process and any other that runs (a zombie, killed and not yet collected by its
  /// parent, runs no more).
  Running,
  /// This process alone: the caller holds the single-instance lock, so every other instance
  /// that wrote there has ended, whatever process its pid names now (this one's included: a
  /// temporary of this pid written before this process was loaded is an earlier one's).
  ThisProcess,
};

/// Deletes the temporary files an interrupted atomic write left in `folder` and, `depth`
/// levels down, in the folders inside it (regular files named by `is_temp_file_name`; links
/// are neither followed nor removed). A file whose name carries the pid of a writer that
/// still writes (`writers`) is a write in progress and stays. Returns how many went; failures
/// are skipped.
std::size_t remove_stale_temp_files(const std::filesystem::path& folder, int depth = 0,
                                    TempWriters writers = TempWriters::Running);

namespace detail {

/// Temporary file name: "{file}.tmp.{pid}.{nanos}.{counter}".
std::string temp_file_name(std::string_view file_name, std::uint64_t pid, unsigned __int128 nanos,
                           std::uint64_t counter);

/// The writer with a given clock reading; the public writer passes the current time.
AppResult<void> write_file_atomic_at(const std::filesystem::path& target, std::string_view bytes,
                                     unsigned __int128 nanos, FileAccess access = FileAccess::OwnerOnly);

/// Permission bits of a new file: 0666 less the process's umask.
mode_t usual_new_file_mode();

/// The value the next temporary name will take from the process-wide counter.
std::uint64_t peek_temp_file_counter();

/// Test hook: called with the temporary file's path once every byte is in it, before it gets
/// its final permissions. Only tests set it.
void set_content_written_hook(std::function<void(const std::filesystem::path&)> hook);

/// Test hook: stands in for the flush of the folder after the rename, answering an errno (0 for
/// success). Only tests set it; empty, the folder is flushed.
void set_folder_sync_hook(std::function<int(const std::filesystem::path&)> hook);
/// The hook as set (empty when none).
std::function<int(const std::filesystem::path&)>& folder_sync_hook();

}  // namespace detail
}  // namespace larkspan::config
