// The headless shell's stand-ins for what the window shell does with the
// generated context: "shell_config_get" (the configuration),
// "shell_asset_get" {"path"} (one embedded file as the application protocol
// serves it) and the invocation test of every "plugin:" name a local page of
// the window "main" sends, with the app module's answers. Called by the
// bridge's invoke path before the command table; never runs an application
// command.
#pragma once

#include <memory>
#include <string_view>

#include "app/context/generated_context.hpp"
#include "commands/command_table.hpp"

namespace larkspan::context {

/// The version the headless shell reports through "plugin:app|shell_version".
inline constexpr std::string_view kShellStandinVersion = "1.0.0";

/// Answers `invocation` when it is one of the stand-in commands or a "plugin:"
/// name (refused by the table, or answered); false for an application command,
/// which goes on untested to the dispatcher.
bool standin_invoke(commands::Invocation& invocation, std::shared_ptr<const GeneratedContext> context);

/// The reply of "shell_asset_get" for a served file.
AppResult<boost::json::object> asset_reply(const GeneratedContext& context, std::string_view path);

/// The answer of a granted "plugin:" command in the headless shell.
commands::CommandOutcome module_command_outcome(const GeneratedContext& context, std::string_view name);

}  // namespace larkspan::context
