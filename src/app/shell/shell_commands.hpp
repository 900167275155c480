// The shell's commands: deep links, tray navigation, links and folders,
// interface recovery and updates, bound to the command table; and the stand-in
// commands of the headless shell that read the tray model and click its menu.
// Called by the command registry and the bridge; never blocks the main thread on
// the network.
#pragma once

#include <functional>
#include <memory>

#include "app/shell/deep_link.hpp"
#include "app/shell/interface_recovery.hpp"
#include "app/shell/tray.hpp"
#include "app/shell/updater.hpp"
#include "app/shell/window_theme.hpp"
#include "base/support/app_error.hpp"
#include "commands/command_table.hpp"

namespace larkspan::shell {

/// The shell's managed states and hooks.
struct ShellServices {
  std::shared_ptr<deep_link::DeepLinkState> deep_links = std::make_shared<deep_link::DeepLinkState>();
  std::shared_ptr<tray::TrayNavigationState> navigation = std::make_shared<tray::TrayNavigationState>();
  std::shared_ptr<tray::TrayMenuState> tray_menu = std::make_shared<tray::TrayMenuState>();
  std::shared_ptr<updater::PendingUpdate> pending_update = std::make_shared<updater::PendingUpdate>();
  std::shared_ptr<interface_recovery::RecoveryState> recovery =
      std::make_shared<interface_recovery::RecoveryState>(interface_recovery::headless_window_shell());
  std::shared_ptr<window_theme::WindowThemeState> theme = std::make_shared<window_theme::WindowThemeState>();
  /// The generated context's update key (Base64 of a minisign public-key file).
  std::string update_public_key;
  /// Update settings, read when a command runs (start-up fills the clean-up hook).
  std::function<updater::UpdaterSettings()> updater_settings = [] {
    return updater::UpdaterSettings::from_environment();
  };
  /// Asks the program to exit with code 0 (the tray's "quit").
  std::function<void()> quit;
  /// Re-executes the program (`updater_restart`).
  std::function<void()> restart;
};

/// Binds the shell's commands.
AppResult<void> register_commands(commands::CommandTable& table, std::shared_ptr<ShellServices> services);

/// The headless shell's own commands, answered before the command table:
/// "shell_tray_menu" (the tray model) and "shell_tray_click" {"id"} (a menu
/// click, seen by the tray and by interface recovery). False when the name is
/// not one of them.
bool standin_invoke(commands::Invocation& invocation, ShellServices& services);

}  // namespace larkspan::shell
