// The one way a Codex app-server child ("app-server --stdio") is started: the caller's
// "-c" overrides and environment entries, then always the outbound proxy variables of
// the OpenAI route, so the child's own requests take the user's proxy. Every start of
// the program goes through here (the shared runtime, the workspace's child, remote
// control, mission control's hook check); a start without the egress step is refused.
#pragma once

#include <boost/json/value.hpp>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "codex/cli/child_process.hpp"
#include "codex/cli/run_command.hpp"

namespace larkspan::codex_app_server {

/// A "-c key=value" configuration override.
struct OverrideEntry {
  std::string key;
  boost::json::value value;
};

/// An environment variable set on the child.
using EnvEntry = std::pair<std::string, std::string>;

/// What one start needs.
struct AppServerLaunch {
  std::filesystem::path program;
  std::vector<OverrideEntry> overrides;
  /// Added to the inherited environment, before the proxy variables.
  codex_cli::EnvList environment;
  /// Puts the OpenAI route's proxy variables on the child (the egress module's
  /// `codex_child_env`); required: its failure, or its absence, keeps the child from starting.
  codex_cli::ChildEnvPreparer egress_env;
  codex_cli::Stdio stderr_mode = codex_cli::Stdio::Null;
};

/// Why a start failed: the environment could not be prepared (the text says why), or the
/// system could not start the program (its error text).
struct StartFailure {
  enum class Kind { Environment, Spawn };
  Kind kind = Kind::Spawn;
  std::string text;
};

/// Starts the child with its standard input and output piped.
std::expected<codex_cli::ChildProcess, StartFailure> spawn_app_server(const AppServerLaunch& launch);

/// The text after "=" in a "-c" argument: arrays as "[a, b]", objects as inline tables
/// "{ k = v, ... }", anything else as compact JSON.
std::string render_override_value(const boost::json::value& value);

}  // namespace larkspan::codex_app_server
