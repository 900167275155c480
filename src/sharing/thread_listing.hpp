// The share picker's listing: every Codex thread (archived or not, newest first) and the
// projects to group them under, joined from Codex's global state file and the projects
// the app-server reports; the same project index gives a new share its project. Called
// by `sharing_threads` and share creation; blocking (app-server requests, a file read);
// reads Codex's global state file, never writes it.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "codex/app_server/native_runtime.hpp"
#include "sharing/errors.hpp"

namespace larkspan::sharing {

struct ProjectIndex {
  /// One group per local project: {"id", "name"?, "cwd"?}.
  std::vector<boost::json::object> groups;
  /// Local project id → app-server project id.
  boost::json::object id_map;
  /// A copy of the thread-project assignments (any JSON value).
  boost::json::value assignments = boost::json::object{};
  /// Normalised root folder → the ids of the groups rooted there, each once.
  std::map<std::string, std::vector<boost::json::value>> paths;
  /// The ids of the app-server's projects, as texts.
  std::set<std::string> known_ids;
};

/// A string as it is; any other value as its compact JSON text.
std::string value_text(const boost::json::value& value);
/// The absolute, normalised text of a folder (no trailing separator).
std::string normalize_folder_text(std::string_view text);
/// The sorted, normalised strings of a roots array joined with line feeds ("" for a non-array).
std::string joined_roots(const boost::json::value* roots);
/// Codex's global state file below the user's home folder.
std::filesystem::path codex_global_state_file();

SharingResult<ProjectIndex> list_projects(codex_app_server::NativeRuntime& runtime);
/// The project of a thread: its assignment, else the one project rooted at its folder.
std::optional<boost::json::value> project_for_thread(const ProjectIndex& index, std::string_view thread_id,
                                                     const std::optional<std::string>& cwd);

/// {"projects", "threads"} of the share picker, read through `runtime`.
SharingResult<boost::json::object> list_threads(codex_app_server::NativeRuntime& runtime);

}  // namespace larkspan::sharing
