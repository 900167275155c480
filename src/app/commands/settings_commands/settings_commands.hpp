// The user-interface commands that only read or write settings: the settings
// getters, the saves of call-output diagnostics, image generation, the model
// catalogue source and the web-search fallback, the language and first-run
// notice, the backup policy and the current-provider query. Called by the command table; never
// holds the settings lock while calling the database or the shell.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/support/app_error.hpp"
#include "commands/command_table.hpp"
#include "settings/app_settings.hpp"

namespace larkspan::database {
class Database;
}

namespace larkspan::commands::settings_commands {

/// What the commands need from the rest of the program.
struct Deps {
  /// The open database, or nullptr while there is none (the current-provider
  /// query then answers from the settings alone).
  std::function<std::shared_ptr<database::Database>()> database;
  /// Called after `ui_language_set` changed the language: relabel the tray menu
  /// and the help menu's recovery item.
  std::function<void()> on_language_changed;
};

/// `image_gen_save_settings`'s normalisation: channel "relay" or "personal", texts
/// trimmed, empty aspect/size/quality "auto", format "openai", "gemini" or "auto".
settings::ImageGenSettings normalize_image_gen(settings::ImageGenSettings in);

/// The image-settings failure prefix in the current user-interface language.
std::string image_gen_save_prefix();

/// `get_current_provider`: checks the app id, then resolves the current Codex
/// provider ("" when none).
AppResult<std::string> current_provider(std::string_view app, const Deps& deps);

/// Binds the settings commands to the table.
AppResult<void> register_commands(CommandTable& table, Deps deps = {});

}  // namespace larkspan::commands::settings_commands
