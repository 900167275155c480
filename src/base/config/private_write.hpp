// The atomic writer for private files (keys, markers, packages): `write_file_atomic`
// with owner-only access (its default), named so where a file holds a credential: the
// new content has mode 0600 from the moment its temporary file exists, whatever the
// umask or an earlier file's mode.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/support/app_error.hpp"

namespace larkspan::config {

AppResult<void> write_private_file_atomic(const std::filesystem::path& target, std::string_view bytes);

}  // namespace larkspan::config
