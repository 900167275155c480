/*
 * Reads and writes the sharing state kept as JSON on disk, and converts host state between JSON
 * and its structs. There are two ways to write: save_state_file replaces what is there, while
 * write_state_atomic creates a file and leaves an existing one alone. Readers treat a missing file
 * as a normal empty start, but report an unreadable or malformed one as an error, so damaged state
 * is not mistaken for none. File failures mostly go through step_failed, which splits the logged
 * detail from the text callers see.
 */
#include "sharing/state_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "base/config/atomic_write.hpp"
#include "base/config/files.hpp"
#include "base/support/json_read.hpp"
#include "base/support/json_text.hpp"
#include "base/support/record_node.hpp"
#include "base/support/text.hpp"
#include "base/support/unique_fd.hpp"

namespace larkspan::sharing {
namespace {

constexpr std::string_view kCannotRead = "Cannot read local sharing state";
constexpr std::string_view kCannotWrite = "Cannot write local sharing state";

// The step, path and detail go to the log, while the returned error carries just the general text,
// so local paths stay out of what callers display.
SharingError step_failed(std::string_view step, const std::filesystem::path& path, std::string_view detail,
                         std::string_view text) {
  spdlog::warn("[sharing] could not {} ({}): {}", step, text::lossy_utf8(path.string()), detail);
  return error(std::string(text));
}

// Must be called right after the failing call, before anything else can change errno.
std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

}  // namespace

// Works from the outermost missing folder inwards: for "a/b" with neither present, it makes "a"
// and then "a/b", each with mode 0700. Folders that already exist keep their mode.
bool create_private_dirs(const std::filesystem::path& folder, std::error_code& ec) {
  ec.clear();
  if (folder.empty()) return true;
  if (std::filesystem::is_directory(folder, ec)) return true;
  // Comparing with the parent ends the recursion at the root, whose parent_path is itself.
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    if (!create_private_dirs(folder.parent_path(), ec)) return false;
  }
  // EEXIST is accepted because another process may create the folder between the check above and
  // this call.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    ec = std::error_code(errno, std::generic_category());
    return false;
  }
  // The is_directory check can leave a not-found code in ec, so it is cleared before reporting
  // success.
  ec.clear();
  return true;
}

// Places a file beside the config file: "/data/app.json" with "host.json" gives "/data/host.json".
// A bare "app.json" gives "host.json", relative to the working directory.
std::filesystem::path path_in_dir(const std::filesystem::path& config_file, std::string_view name) {
  if (!config_file.has_parent_path()) return std::filesystem::path(name);
  return config_file.parent_path() / name;
}

SharingResult<boost::json::value> read_json_file(const std::filesystem::path& path,
                                                 boost::json::value fallback) {
  auto bytes = files::read_file(path, kMaxSharingFileBytes);
  if (!bytes) {
    // The fallback stands in for a missing file alone. Returning it for other faults would let a
    // caller save over state that exists but could not be read.
    if (bytes.error().fault == files::ReadFault::Missing) return fallback;
    return std::unexpected(step_failed("read the file", path, bytes.error().message(), kCannotRead));
  }
  boost::system::error_code ec;
  auto value = json_read::parse(*bytes, ec);
  if (ec) return std::unexpected(step_failed("parse the file", path, ec.message(), kCannotRead));
  return value;
}

// Replaces any previous content, with the file accessible to its owner only. Missing parent
// folders are created first.
SharingResult<void> save_state_file(const std::filesystem::path& path, const boost::json::value& value) {
  std::error_code ec;
  if (path.has_parent_path() && !create_private_dirs(path.parent_path(), ec)) {
    return std::unexpected(step_failed("create the directory", path, ec.message(), kCannotWrite));
  }
  const std::string bytes = json_text::compact(value);
  auto written =
      ::larkspan::config::write_file_atomic(path, bytes, ::larkspan::config::FileAccess::OwnerOnly);
  if (!written)
    return std::unexpected(step_failed("replace the file", path, written.error().display(), kCannotWrite));
  return {};
}

// Creates the file if nothing has that path yet; an existing entry counts as success and its
// content is not compared with value. The content is written to a temporary file first, so a
// reader never finds a half-written one under the final name.
SharingResult<void> write_state_atomic(const std::filesystem::path& path, const boost::json::value& value) {
  struct stat info {};
  // lstat does not follow links, so even a dangling symbolic link counts as present.
  if (::lstat(path.c_str(), &info) == 0) return {};
  if (errno != ENOENT)
    return std::unexpected(step_failed("check the file", path, errno_text(), kCannotWrite));
  std::error_code ec;
  if (path.has_parent_path() && !create_private_dirs(path.parent_path(), ec)) {
    return std::unexpected(step_failed("create the directory", path, ec.message(), kCannotWrite));
  }
  // The random name sits in the target's own folder, as link cannot cross file systems. It also
  // keeps concurrent writers apart, and O_EXCL refuses a name already in use.
  const auto temp = std::filesystem::path(
      path.string() + "." + boost::uuids::to_string(boost::uuids::random_generator()()) + ".tmp");
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(step_failed("open the temporary file", temp, errno_text(), kCannotWrite));
  // Wrapping the steps in a lambda lets each failure return early while the close and unlink below
  // still run.
  auto outcome = [&]() -> SharingResult<void> {
    const std::string bytes = json_text::compact(value);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const auto n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(step_failed("write the temporary file", temp, errno_text(), kCannotWrite));
      }
      // write may take fewer bytes than asked: with 100 bytes and a first result of 60, the next
      // call sends the remaining 40 from offset 60.
      done += static_cast<std::size_t>(n);
    }
    // Syncing comes before the link, so the final name is not given to data that failed to reach
    // the disk.
    if (::fsync(fd.get()) != 0) {
      return std::unexpected(step_failed("sync the temporary file", temp, errno_text(), kCannotWrite));
    }
    // link fails if the target exists, where rename would replace it. On EEXIST another writer got
    // there first; its file stays and the call still succeeds.
    if (::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
      return std::unexpected(step_failed("publish the file", path, errno_text(), kCannotWrite));
    }
    return {};
  }();
  fd.reset();
  ::unlink(temp.c_str());
  return outcome;
}

// A file that is already gone counts as removed, so the call can be repeated.
SharingResult<void> remove_retired_file(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    spdlog::warn("[sharing] could not remove {}: {}", text::lossy_utf8(path.string()), ec.message());
    return std::unexpected(error("Cannot remove retired sharing configuration"));
  }
  return {};
}

SharingResult<void> write_host_state(const std::filesystem::path& path, const HostState& state) {
  return save_state_file(path, write_host_state_value(state));
}

}  // namespace larkspan::sharing

namespace larkspan::sharing {

// A bare string is taken as the thread id as it stands, with no share id. In an object the id is
// trimmed and must not be blank: {"threadId": " t1 ", "shareId": "s1"} gives "t1" and "s1".
SharingResult<BranchBinding> read_branch_binding(const boost::json::value& value) {
  if (const auto* text = value.if_string()) return BranchBinding{std::string(*text), ""};
  const auto* object = value.if_object();
  if (object == nullptr) return std::unexpected(error("branch binding must be a string or object"));
  const boost::json::value* thread = object->if_contains("threadId");
  // The snake_case key is consulted when threadId is absent; a threadId of the wrong type is an
  // error even if thread_id is valid. A share id that is not a string is ignored.
  if (thread == nullptr) thread = object->if_contains("thread_id");
  if (thread == nullptr || !thread->is_string()) return std::unexpected(error("missing threadId"));
  const auto trimmed = text::trim(std::string_view(thread->get_string()));
  if (trimmed.empty()) return std::unexpected(error("missing threadId"));
  BranchBinding binding{std::string(trimmed), ""};
  const boost::json::value* share = object->if_contains("shareId");
  if (share == nullptr) share = object->if_contains("share_id");
  if (share != nullptr && share->is_string()) binding.share_id = std::string(share->get_string());
  return binding;
}

// Writes the object form even for a binding read from a bare string. An empty share id is omitted,
// and reading the result gives the empty string back.
boost::json::value write_branch_binding(const BranchBinding& binding) {
  boost::json::object out;
  out["threadId"] = binding.thread_id;
  if (!binding.share_id.empty()) out["shareId"] = binding.share_id;
  return out;
}

// Accepts an object or a two-element array in the order jobs, branches. An absent or null part
// gives an empty map, while one invalid entry rejects the whole state.
SharingResult<HostState> read_host_state(const boost::json::value& value) {
  const boost::json::value* jobs = nullptr;
  const boost::json::value* branches = nullptr;
  if (const auto* object = value.if_object()) {
    jobs = object->if_contains("jobs");
    branches = object->if_contains("branches");
  } else if (const auto* array = value.if_array(); array != nullptr && array->size() == 2) {
    jobs = &(*array)[0];
    branches = &(*array)[1];
  } else {
    return std::unexpected(error("host state must be an object"));
  }
  HostState state;
  if (jobs != nullptr && !jobs->is_null()) {
    const auto* map = jobs->if_object();
    if (map == nullptr) return std::unexpected(error("jobs must be an object"));
    for (const auto& [id, entry] : *map) {
      auto result = read_job_result(entry);
      if (!result) return std::unexpected(result.error());
      state.jobs.emplace(std::string(id), std::move(*result));
    }
  }
  if (branches != nullptr && !branches->is_null()) {
    const auto* map = branches->if_object();
    if (map == nullptr) return std::unexpected(error("branches must be an object"));
    for (const auto& [id, entry] : *map) {
      auto binding = read_branch_binding(entry);
      if (!binding) return std::unexpected(binding.error());
      state.branches.emplace(std::string(id), std::move(*binding));
    }
  }
  return state;
}

SharingResult<HostState> read_host_state_file(const std::filesystem::path& path) {
  auto bytes = files::read_file(path, kMaxSharingFileBytes);
  if (!bytes) {
    if (bytes.error().fault == files::ReadFault::Missing) return HostState{};
    return std::unexpected(step_failed("read the file", path, bytes.error().message(), kCannotRead));
  }
  auto tree = record::parse_tree(*bytes);
  if (!tree) return std::unexpected(step_failed("parse the file", path, tree.error().text(), kCannotRead));
  // Repeated keys have to be found on the parsed tree, before to_value turns it into a JSON
  // object, which holds one value per key.
  if (const auto* key = record::first_repeated_key(*tree)) {
    return std::unexpected(
        step_failed("parse the file", path, fmt::format("duplicate field `{}`", *key), kCannotRead));
  }
  auto state = read_host_state(tree->to_value());
  if (!state) return std::unexpected(error(std::string(kCannotRead)));
  return state;
}

// Both members are written even when empty, so a fresh state becomes {"jobs":{},"branches":{}},
// which read_host_state accepts.
boost::json::value write_host_state_value(const HostState& state) {
  boost::json::object jobs;
  for (const auto& [id, result] : state.jobs) jobs[id] = write_job_result(result);
  boost::json::object branches;
  for (const auto& [id, binding] : state.branches) branches[id] = write_branch_binding(binding);
  boost::json::object out;
  out["jobs"] = std::move(jobs);
  out["branches"] = std::move(branches);
  return out;
}

}  // namespace larkspan::sharing
