// Sharing's local files: the reader with a default for a missing file, the replacing
// writer, the create-only-when-absent writer, removal of retired files, and the host
// state (`state.json`) with its branch bindings. Every file is owner-only (0600, folders
// 0700) and written atomically. Blocking: async callers run these on the blocking pool.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "sharing/errors.hpp"
#include "sharing/job_result.hpp"

namespace larkspan::sharing {

/// Most bytes a sharing file may have: connection, host state and branch bindings are small.
inline constexpr std::uint64_t kMaxSharingFileBytes = 16 * 1024 * 1024;

/// A file beside a configuration file (the bare name when that path has no folder).
std::filesystem::path path_in_dir(const std::filesystem::path& config_file, std::string_view name);

/// The file's JSON value; `fallback` when the file does not exist.
SharingResult<boost::json::value> read_json_file(const std::filesystem::path& path,
                                                 boost::json::value fallback);
/// Replaces the file with the compact JSON of `value`.
SharingResult<void> save_state_file(const std::filesystem::path& path, const boost::json::value& value);
/// Writes the file only when nothing exists at the path yet (of two writers the first wins).
SharingResult<void> write_state_atomic(const std::filesystem::path& path, const boost::json::value& value);
/// Removes one file; a missing file counts as removed.
SharingResult<void> remove_retired_file(const std::filesystem::path& path);
/// Creates a folder and its parents, owner-only.
bool create_private_dirs(const std::filesystem::path& folder, std::error_code& ec);

}  // namespace larkspan::sharing

namespace larkspan::sharing {

/// Which Codex thread and share a guest branch belongs to.
struct BranchBinding {
  std::string thread_id;
  std::string share_id;
};

/// The host's record of jobs and guest branches (`state.json`).
struct HostState {
  std::map<std::string, JobResult> jobs;
  std::map<std::string, BranchBinding> branches;
};

SharingResult<BranchBinding> read_branch_binding(const boost::json::value& value);
boost::json::value write_branch_binding(const BranchBinding& binding);
SharingResult<HostState> read_host_state(const boost::json::value& value);
/// Reads `state.json`: a missing file is the empty state; a file that cannot be read, is
/// not JSON, gives a key twice within one object or holds no host state fails with
/// "Cannot read local sharing state".
SharingResult<HostState> read_host_state_file(const std::filesystem::path& path);
boost::json::value write_host_state_value(const HostState& state);

}  // namespace larkspan::sharing

namespace larkspan::sharing {
/// Encodes and replaces `state.json`.
SharingResult<void> write_host_state(const std::filesystem::path& path, const HostState& state);
}  // namespace larkspan::sharing
