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

/// The file's bytes through the bounded reader, at most `cap`; none when there is no file and
/// no link. A link that leads to nothing is an `Io` fault (ENOENT) at its end, never a missing
/// file; every fault of a file reached through a link names the link (`reached_through`).
files::ReadResult<std::optional<std::string>> read_state_file(const std::filesystem::path& path,
                                                              std::uint64_t cap);

/// Writes `bytes` atomically and owner-only to the file at the end of the path's link chain. An
/// end that exists but is not a regular file is refused ("not a regular file") and left as it is.
AppResult<void> write_state_file(const std::filesystem::path& path, std::string_view bytes);

/// Moves a damaged state file aside (`set_aside_damaged_file`) at the end of its link chain: the
/// links stay, and the next save makes a fresh file where they lead. The path it was moved to;
/// `error` is set when the chain could not be followed or the rename failed.
std::filesystem::path set_aside_damaged_state_file(const std::filesystem::path& path, std::error_code& error);

}  // namespace larkspan::config
