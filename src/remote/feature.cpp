#include "remote/feature.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/runtime/runtime.hpp"
#include "remote/commands.hpp"
#include "remote/host.hpp"

namespace larkspan::remote {

commands::Feature feature() {
  commands::Feature remote;
  remote.name = "remote";
  remote.register_commands = [](commands::CommandTable& table, commands::FeatureContext&) -> AppResult<void> {
    return register_commands(table);
  };
  // The auto-start runs once on the shared runtime; the start-up sequence does not wait for it.
  remote.start = {{commands::StartPoint::BackgroundTasks, [](commands::FeatureContext&) {
                     boost::asio::co_spawn(runtime::executor(), auto_start_task(), boost::asio::detached);
                   }}};
  // Exit and the update install: the host stops without waiting for its relay task.
  remote.exit = [](commands::FeatureContext&) { shutdown_host(); };
  remote.stop_hosts = [] { (void)shutdown_host(); };
  return remote;
}

}  // namespace larkspan::remote
