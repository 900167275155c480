// The command permission table of the main window and the authority that tests
// every invocation of the user interface against it before anything runs.
// Built once with the context; consulted by the shell (headless: the command
// bridge). Never grants what the generated table does not hold.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/context/permission_manifests.hpp"
#include "base/support/app_error.hpp"

namespace larkspan::context {

/// A glob pattern of window or web view labels ("*", "?" and "[...]" classes).
class LabelPattern {
 public:
  /// None when the pattern does not parse (an unclosed "[").
  static AppResult<LabelPattern> parse(std::string_view text);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  explicit LabelPattern(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

/// Where a calling page comes from: the application's own content, or a remote URL.
struct CallOrigin {
  bool local = true;
  std::string url;  // the remote page's URL
};

struct CommandGrant {
  bool local = true;
  std::string remote_url_pattern;  // for a remote grant
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;
  std::optional<std::uint64_t> scope_key;
};

struct CommandAccessTables {
  std::map<std::string, std::vector<CommandGrant>> allowed;  // byte-wise key order
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<std::uint64_t, std::vector<boost::json::value>> command_scopes;
  std::map<std::string, std::vector<boost::json::value>> module_scopes;
  bool has_app_manifest = false;
};

/// The tables the build generated; fails when a label pattern does not parse.
AppResult<CommandAccessTables> build_access_tables();

/// The shell's own command that fetches channel data: never tested.
inline constexpr std::string_view kChannelFetchCommand = "plugin:__LARKSPAN_CHANNEL__|fetch";

/// Who invokes: the window, its web view and the page's origin.
struct Caller {
  std::string window = "main";
  std::string webview = "main";
  CallOrigin origin;
};

class CommandAuthority {
 public:
  CommandAuthority(ManifestTable manifests, CommandAccessTables tables);

  /// The grants that allow `name` for this caller; none when nothing allows it.
  std::optional<std::vector<CommandGrant>> resolve_access(std::string_view name, const Caller& caller) const;

  /// The invocation test: empty when the call may go on, else the refusal
  /// "Command {name} not allowed by ACL".
  AppResult<void> test_invocation(std::string_view name, const Caller& caller) const;

  const ManifestTable& manifests() const { return manifests_; }
  const CommandAccessTables& tables() const { return tables_; }

 private:
  mutable std::mutex mutex_;
  ManifestTable manifests_;
  CommandAccessTables tables_;
};

/// A module command's parts: the module and command names of "plugin:M|C".
struct ModuleCommand {
  std::string module;
  std::string command;
};
std::optional<ModuleCommand> split_module_command(std::string_view name);

}  // namespace larkspan::context
