// The repository identity of a working folder: finds the folder's Git repository on
// disk (plain, worktree or ".git" file), reads its origin URL and turns it into the
// lower-case «host/path» identity and its slug. Called by the team memory collection.
// Only reads small files; never runs Git; every problem gives nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace larkspan::memory {

struct RepoIdentity {
  std::string repo;  // host, "/", path, lower case
  std::string slug;  // letters and digits joined by "-", then "-" and 8 hex digits of its SHA-256
  bool operator==(const RepoIdentity&) const = default;
};

/// The identity of the folder's repository, or nothing.
std::optional<RepoIdentity> git_origin_url_read(const std::filesystem::path& folder);

/// The identity an origin URL names (scp form or with a scheme), or nothing.
std::optional<RepoIdentity> identity_from_url(std::string_view url);

/// The origin URL in a Git configuration text: the first "url" line of the
/// `[remote "origin"]` section; nothing when absent or empty.
std::optional<std::string> origin_url_in_config(std::string_view config_text);

}  // namespace larkspan::memory
