// Binds the built command handlers to the command table: the application's
// own command modules here, the features' through their records.
#include <boost/json/value.hpp>

#include "app/commands/frontend_commands/frontend_commands.hpp"
#include "app/commands/lk_dev_commands/lk_dev_commands.hpp"
#include "app/commands/model_routing/model_routing_commands.hpp"
#include "app/commands/proxy_commands/proxy_commands.hpp"
#include "app/commands/settings_commands/settings_commands.hpp"
#include "app/commands/usage_commands/usage_commands.hpp"
#include "app/features.hpp"
#include "app/init_error.hpp"
#include "app/setup.hpp"
#include "app/shell/interface_recovery.hpp"
#include "app/shell/tray.hpp"

namespace larkspan::app {

AppResult<void> register_command_handlers(SetupContext& context) {
  auto& table = *context.table;
  if (auto r = commands::log_settings::register_commands(table, context.log_config_store); !r) return r;
  if (auto r = commands::frontend_commands::register_commands(table); !r) return r;
  if (auto r = commands::lk_dev_commands::register_commands(table); !r) return r;
  if (auto r = shell::register_commands(table, context.shell); !r) return r;
  if (auto r = commands::proxy_commands::register_commands(table); !r) return r;
  if (auto r = commands::model_routing::register_commands(table); !r) return r;
  // The database handle appears once the setup step opened it; sync commands run on
  // the main thread, like the setup step, and the context lives for the process.
  if (auto r = commands::settings_commands::register_commands(
          table, {.database = [&context] { return context.database; },
                  .on_language_changed =
                      [recovery = context.shell->recovery] {
                        interface_recovery::relabel_menu_item(*recovery);
                        tray::request_tray_refresh();
                      }});
      !r) {
    return r;
  }
  if (auto r = commands::usage_commands::register_commands(table, [&context] { return context.database; });
      !r) {
    return r;
  }
  if (auto r = table.register_async("get_init_error",
                                    [](commands::CommandArgs&) -> commands::CommandResult {
                                      auto record = get_init_error_record();
                                      if (!record) return nullptr;
                                      return init_error_to_json(*record);
                                    });
      !r) {
    return r;
  }
  return commands::register_feature_commands(features(), table, context);
}

}  // namespace larkspan::app
