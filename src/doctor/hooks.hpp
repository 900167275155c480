// Codex's command hooks (hooks.json and the `hooks` table of config.toml, at user and
// project level): the scan that lists them with each file's SHA-256, and the removal of
// chosen hooks, only from the very bytes the user saw, after a flushed backup, through
// the atomic writer. Blocking; errors are "doctor.hooks.*" codes.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/support/record.hpp"

namespace larkspan::doctor::hooks {

inline constexpr std::size_t kMaxHooksFileBytes = 2'097'152;

/// Where a handler sits in its file.
struct HookKey {
  std::string event;
  std::uint64_t group = 0;
  std::uint64_t handler = 0;
  auto operator<=>(const HookKey&) const = default;
  bool operator==(const HookKey&) const = default;

  static constexpr auto schema() {
    using namespace record;
    return define("HookKey", field("event", &HookKey::event), field("group", &HookKey::group),
                  field("handler", &HookKey::handler));
  }
};

struct HookEntry {
  HookKey key;
  std::string command;
  std::optional<std::string> matcher;

  static constexpr auto schema() {
    using namespace record;
    return define("HookEntry", field("key", &HookEntry::key), field("command", &HookEntry::command),
                  field("matcher", &HookEntry::matcher).write_null());
  }
};

/// One hooks file that exists.
struct HookFileReport {
  std::string id;
  std::string path;
  std::string revision;
  std::vector<HookEntry> entries;
  std::optional<std::string> error;

  static constexpr auto schema() {
    using namespace record;
    using S = HookFileReport;
    return define("HookFileReport", field("id", &S::id), field("path", &S::path),
                  field("revision", &S::revision), field("entries", &S::entries),
                  field("error", &S::error).write_null());
  }
};

struct RemoveHooksRequest {
  std::optional<std::string> project_path;
  std::string source_id;
  std::string revision;
  std::vector<HookKey> keys;

  static constexpr auto schema() {
    using namespace record;
    using S = RemoveHooksRequest;
    return define("RemoveHooksRequest", field("projectPath", &S::project_path),
                  field("sourceId", &S::source_id), field("revision", &S::revision), field("keys", &S::keys));
  }
};

struct RemoveHooksResult {
  std::uint64_t removed = 0;
  std::string backup_path;

  static constexpr auto schema() {
    using namespace record;
    return define("RemoveHooksResult", field("removed", &RemoveHooksResult::removed),
                  field("backupPath", &RemoveHooksResult::backup_path));
  }
};

struct HookSource {
  std::string id;
  std::filesystem::path path;
};

using HookError = std::string;

/// CODEX_HOME when set and not empty, else <home>/.codex; canonical when possible.
std::filesystem::path codex_home();
/// user:json, user:toml, then project:json, project:toml when a project is given. A project
/// folder that is not an absolute path of an existing folder: "doctor.hooks.invalidProject".
std::expected<std::vector<HookSource>, HookError> hook_sources(
    const std::filesystem::path& home, const std::optional<std::string>& project_path);
/// The file's bytes, nothing when it (or its folder) does not exist, or an error code.
std::expected<std::optional<std::string>, HookError> read_hooks_file(const std::filesystem::path& path);
/// The file as a JSON tree (TOML converted, tables with keys in byte order).
std::expected<boost::json::value, HookError> parse_hooks_json(std::string_view bytes, bool is_toml);
/// Every command hook of the tree, in tree order.
std::expected<std::vector<HookEntry>, HookError> collect_hook_entries(const boost::json::value& tree);

std::expected<std::vector<HookFileReport>, HookError> scan_hooks(
    const std::optional<std::string>& project_path);
std::expected<RemoveHooksResult, HookError> remove_hooks(const RemoveHooksRequest& request);

}  // namespace larkspan::doctor::hooks
