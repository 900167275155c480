// The atomic writer for private files (keys, markers, packages): like
// `write_file_atomic`, but the new content has mode 0600 from the moment its
// temporary file exists, whatever the umask or an earlier file's mode.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "support/app_error.hpp"

namespace larkspan::config {

AppResult<void> write_private_file_atomic(const std::filesystem::path& target, std::string_view bytes);

namespace detail {
/// The writer with a given clock reading and, when given, a fixed file mode.
AppResult<void> write_file_atomic_with_mode(const std::filesystem::path& target, std::string_view bytes,
                                            unsigned __int128 nanos, std::optional<mode_t> fixed_mode);
}  // namespace detail

}  // namespace larkspan::config
