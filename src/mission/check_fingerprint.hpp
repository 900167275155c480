// The Git state of a check folder: a text that changes whenever the repository's commit,
// its set of changed files or the size or modification time of a changed file changes,
// and the list of changed paths. Called by the goal guard under the folder's check lock
// to skip a check that already passed on the same state. Runs Git (found through PATH)
// with a time limit on the blocking pool; never fails (no Git, no repository: no state).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspan::mission::check {

inline constexpr std::size_t kMaxChangedPaths = 200;

struct Fingerprint {
  /// goalId ":" sha256 ":" command
  std::string state;
  /// The first 200 changed paths, relative to the repository's top folder.
  std::vector<std::string> changed;
};

/// Standard output of `git -C folder args...` when it ends with code 0 within 20 seconds.
std::optional<std::string> git_state(std::string_view folder, const std::vector<std::string>& args);

/// The fingerprint (blocking); none without Git or outside a repository.
std::optional<Fingerprint> folder_fingerprint_blocking(std::string_view folder, std::string_view goal_id,
                                                       std::string_view command);

/// The same on the blocking pool.
boost::asio::awaitable<std::optional<Fingerprint>> folder_fingerprint(std::string folder, std::string goal_id,
                                                                      std::string command);

}  // namespace larkspan::mission::check
