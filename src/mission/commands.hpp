// Mission control's user-interface commands and the live view three of them return:
// the switch, the project and goal checks, the project lookup, the hook status and the
// Codex task snapshot.
// Registered by the feature; the commands keep no state of their own and do their file
// and process work on the blocking pool.
#pragma once

#include <boost/json/value.hpp>
#include <functional>
#include <memory>

#include "base/support/app_error.hpp"
#include "commands/command_table.hpp"

namespace larkspan::providers::takeover {
class ProxyService;
}

namespace larkspan::mission {

class MissionState;

/// Where the commands find the state and the proxy service (empty before start-up made it).
struct CommandServices {
  std::function<MissionState&()> state;
  std::function<std::shared_ptr<providers::takeover::ProxyService>()> proxy_service;
};

/// The live view: settings, guards, lastEventAt and the hook status. Blocking.
boost::json::value live_snapshot(MissionState& state, providers::takeover::ProxyService* service);

AppResult<void> register_commands(commands::CommandTable& table, CommandServices services);

}  // namespace larkspan::mission
