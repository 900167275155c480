// The guarded reader of small private files (credentials, vaults): no symbolic link
// anywhere on the path, a regular file of bounded size that does not change while read.
// Every failure carries the caller's own text; nothing here says why, so nothing leaks.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/support/app_error.hpp"

namespace larkspan::config {

/// Absent when the file does not exist, else its bytes; any irregularity gives `failure_text`.
AppResult<std::optional<std::string>> read_private_file(const std::filesystem::path& path,
                                                        std::uint64_t max_bytes,
                                                        std::string_view failure_text);

/// Every existing ancestor of `path` (parent up to the root) must be a real folder, not a link.
AppResult<void> check_no_linked_ancestors(const std::filesystem::path& path, std::string_view failure_text);

/// The metadata must describe a regular file (not a link, folder or special file) of at most `max_bytes`.
AppResult<void> check_private_metadata(const struct stat& metadata, std::uint64_t max_bytes,
                                       std::string_view failure_text);

/// A missing file is success; otherwise its own metadata must pass `check_private_metadata`.
AppResult<void> check_optional_private_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                            std::string_view failure_text);

}  // namespace larkspan::config
