// The atomic writer: readers of a state file see either its old or its new content,
// never a mix. Temp file in the target's folder, fsync, rename over the target, fsync
// of the folder. Writes to one target are not serialised here; the file's owner does that.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/app_error.hpp"

namespace larkspan::config {

/// Most symbolic links `write_file_atomic_follow_links` walks before giving up.
inline constexpr int kMaxLinkSteps = 40;

/// Writes `bytes` to `target` atomically, creating missing parent folders. A new file
/// gets the usual permissions (0666 less the umask); an existing target keeps its own.
/// Sleeps up to 150 ms in all when the replacement is refused for a moment, so async
/// callers run it on the blocking pool.
AppResult<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

/// The same, applied to the final target of a chain of symbolic links: the links stay,
/// the file they lead to receives the content.
AppResult<void> write_file_atomic_follow_links(const std::filesystem::path& path, std::string_view bytes);

namespace detail {

/// Temporary file name: "{file}.tmp.{pid}.{nanos}.{counter}".
std::string temp_file_name(std::string_view file_name, std::uint64_t pid, unsigned __int128 nanos,
                           std::uint64_t counter);

/// The writer with a given clock reading; the public writer passes the current time.
AppResult<void> write_file_atomic_at(const std::filesystem::path& target, std::string_view bytes,
                                     unsigned __int128 nanos);

/// The value the next temporary name will take from the process-wide counter.
std::uint64_t peek_temp_file_counter();

}  // namespace detail
}  // namespace larkspan::config
