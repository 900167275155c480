// The setup step: runs once on the main thread before the event loop starts,
// in a fixed order (data folder, log, repairs of an earlier run, database,
// managed state, tray, background tasks). A failure that leaves the program
// unusable ends the process with exit code 1 after a dialog; every other
// failure is logged and the start goes on.
#pragma once

#include <memory>

#include "app/commands/command_table.hpp"
#include "app/commands/log_settings/log_settings.hpp"
#include "database/database.hpp"
#include "proxy/service/proxy/proxy_service.hpp"
#include "app/shell/shell_commands.hpp"

namespace larkspan::lib {

/// What the setup step works with besides the process-wide slots.
struct SetupContext {
  commands::CommandTable* table = nullptr;
  std::shared_ptr<commands::log_settings::LogConfigStore> log_config_store;
  std::shared_ptr<database::Database> database;  // set by the database step
  std::shared_ptr<services::proxy::ProxyService> proxy_service;  // set with the application state
  /// The shell's managed states (deep links, tray, updates) and hooks.
  std::shared_ptr<shell::ShellServices> shell = std::make_shared<shell::ShellServices>();
};

/// Runs the setup step. Returns only when the start goes on.
void app_setup(SetupContext& context);

/// Binds every command handler that is built to the command table: the
/// shell's own and each feature's. Features add their registration here.
AppResult<void> register_command_handlers(SetupContext& context);

}  // namespace larkspan::lib
