// The program's own state files (the records its features keep in the data folder): read and
// written through a chain of symbolic links the user made (to a dotfiles folder, say), down to
// the regular file at its end, which every save replaces with the links left as they are. A
// chain that ends at nothing, a folder, a pipe or a device is a file that cannot be read, and
// no save replaces what is there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/config/files.hpp"
#include "base/support/app_error.hpp"

namespace larkspan::config {

/// The file's bytes through the bounded reader, at most `cap`, as `files::read_file` gives them
/// for a file without links. A link that leads to nothing is an `Io` fault (ENOENT) at its end,
/// never a missing file; every fault of a file reached through a link names the link
/// (`reached_through`).
files::ReadResult<std::string> read_state_bytes(const std::filesystem::path& path, std::uint64_t cap);

/// `read_state_bytes` with a missing file (no file and no link) as none.
files::ReadResult<std::optional<std::string>> read_state_file(const std::filesystem::path& path,
                                                              std::uint64_t cap);

/// Writes `bytes` atomically and owner-only to the file at the end of the path's link chain (the
/// path itself when it is no link, made when missing). A link that leads to nothing, or an end
/// that is not a regular file, is refused and left as it is.
AppResult<void> write_state_file(const std::filesystem::path& path, std::string_view bytes);

/// Sets a damaged state file aside as `damaged_file_aside_path(path)`: a file that is no link is
/// moved there (`set_aside_damaged_file`); a linked one is the user's and only copied there
/// (`copy_damaged_file_aside`: owner-only, and once for the same damaged bytes), the links and
/// the file they lead to staying until the next save replaces its content. The path of the
/// copy; `error` is set when it could not be made.
std::filesystem::path set_aside_damaged_state_file(const std::filesystem::path& path, std::error_code& error);

}  // namespace larkspan::config
