#include "sharing/feature.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/runtime/runtime.hpp"
#include "providers/takeover/sharing_stop_hook.hpp"
#include "sharing/commands.hpp"
#include "sharing/control.hpp"

namespace larkspan::sharing {
namespace {

/// Provider switching stops a host that serves another connection.
void plug_connection_change(commands::FeatureContext&) {
  providers::takeover::set_connection_change_hook(
      [](const app_config::Provider& provider) { stop_if_running(connection_id(provider)); });
}

/// The launch task runs on the shared runtime; the start-up sequence does not wait for it.
void spawn_launch_task(commands::FeatureContext& context) {
  if (!context.database) return;
  boost::asio::co_spawn(runtime::executor(), startup_task(context.database), boost::asio::detached);
}

}  // namespace

commands::Feature feature() {
  commands::Feature sharing;
  sharing.name = "sharing";
  sharing.register_commands = [](commands::CommandTable& table,
                                 commands::FeatureContext& context) -> AppResult<void> {
    return register_commands(table, [&context] { return context.database; });
  };
  sharing.start = {{commands::StartPoint::ProxyService, &plug_connection_change},
                   {commands::StartPoint::BackgroundTasks, &spawn_launch_task}};
  // Exit and the update install: the host stops without the offline fence, within 5 s.
  sharing.exit = [](commands::FeatureContext&) { signal_stop(); };
  sharing.stop_hosts = [] { signal_stop(); };
  return sharing;
}

}  // namespace larkspan::sharing
