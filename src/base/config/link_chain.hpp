// Where a chain of symbolic links ends: the file a path names once every link on the way
// has been followed. The writer that keeps a user's links uses it to find the file it
// replaces, and a reader of the same file uses it to read what that writer will replace.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

#include "base/support/app_error.hpp"

namespace larkspan::config {

/// Most symbolic links a chain may hold before it is refused.
inline constexpr int kMaxLinkSteps = 40;

/// The end of a chain of links.
struct LinkChainEnd {
  /// The first path of the chain that is not a symbolic link (it may not exist).
  std::filesystem::path path;
  /// How many links were followed to reach it (0: the path given is not a link).
  int links = 0;
};

/// Follows `path` link by link (a relative target is taken from the link's folder). A chain
/// of `kMaxLinkSteps` links or more is `Config` "符号链接嵌套过深（超过 40 层）: {path}"; a link
/// whose metadata or target cannot be read is `Io` at that link.
AppResult<LinkChainEnd> follow_link_chain(const std::filesystem::path& path);

/// The same with the failure as the system's error alone: `ELOOP` for a chain too long, else
/// the error of the link that could not be read.
std::expected<LinkChainEnd, std::error_code> follow_link_chain_code(const std::filesystem::path& path);

}  // namespace larkspan::config
