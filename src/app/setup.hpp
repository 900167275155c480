// The setup step: runs once on the main thread before the event loop starts,
// in a fixed order (data folder, log, repairs of an earlier run, database,
// managed state, tray, background tasks); the features' start-up steps run at
// their places in that order. A failure that leaves the program unusable ends
// the process with exit code 1 after a dialog; every other failure is logged
// and the start goes on.
#pragma once

#include <atomic>
#include <memory>

#include "app/commands/log_settings/log_settings.hpp"
#include "app/shell/shell_commands.hpp"
#include "commands/command_table.hpp"
#include "commands/feature.hpp"
#include "database/database.hpp"
#include "providers/takeover/proxy_service.hpp"

namespace larkspan::app {

/// What the setup step works with besides the process-wide slots: what the
/// features see (the command table, the database, the proxy service) and the
/// application's own.
struct SetupContext : commands::FeatureContext {
  std::shared_ptr<commands::log_settings::LogConfigStore> log_config_store;
  /// The shell's managed states (deep links, tray, updates) and hooks.
  std::shared_ptr<shell::ShellServices> shell = std::make_shared<shell::ShellServices>();
  /// The exit flag: raised by the exit clean-up before the rest of its work and never lowered.
  /// The database's upkeep (and the cost back-fill beside it) stops at its next check once it
  /// is up, so an exit does not wait for work that can run for minutes.
  std::shared_ptr<std::atomic<bool>> app_exiting = std::make_shared<std::atomic<bool>>(false);
};

/// Runs the setup step. Returns only when the start goes on.
void app_setup(SetupContext& context);

/// Binds every command handler that is built to the command table: the
/// application's and shell's own, then each feature's (app/features.cpp).
AppResult<void> register_command_handlers(SetupContext& context);

/// The exit clean-up: the exit flag raised and the exit begun (waits of blocking work end),
/// Codex's own configuration back, the proxy stopped (the takeover flags kept), then each
/// feature's exit step. Also runs before an
/// update replaces the program.
void run_exit_cleanup(SetupContext& context);

}  // namespace larkspan::app
