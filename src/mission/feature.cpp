#include "mission/feature.hpp"

#include <spdlog/spdlog.h>

#include "mission/brake.hpp"
#include "mission/commands.hpp"
#include "mission/mission_mcp.hpp"
#include "mission/state.hpp"
#include "mission/trust.hpp"
#include "platform/notifications.hpp"
#include "providers/takeover/proxy_service.hpp"

namespace larkspan::mission {

namespace {

/// The takeover asks mission control's switch when it writes Codex's provider section.
void connect_switch(commands::FeatureContext& context) {
  if (context.proxy_service) context.proxy_service->set_mission_switch([] { return is_enabled(); });
}

/// The brake: a pass at once, then one a minute for the life of the process.
void start_brake(commands::FeatureContext&) {
  brake::start(global_state(), [](std::string_view title, std::string_view body) {
    return platform::show_notification(title, body, "");
  });
}

/// Once the takeover recovery is done (on the blocking pool): the hook trust check, when
/// mission control is on and its entries are present. Its report is only stored.
void check_trust_at_startup(commands::FeatureContext& context) {
  if (!context.proxy_service) return;
  if (is_enabled() && providers::takeover::check_mission_hooks_present()) {
    (void)trust::check_hook_trust(*context.proxy_service, global_state());
  }
}

}  // namespace

commands::Feature feature() {
  commands::Feature mission;
  mission.name = "mission";
  mission.register_commands = [](commands::CommandTable& table,
                                 commands::FeatureContext& context) -> AppResult<void> {
    CommandServices services;
    services.state = []() -> MissionState& { return global_state(); };
    services.proxy_service = [&context] { return context.proxy_service; };
    return register_commands(table, std::move(services));
  };
  mission.register_routes = mission_mcp::routes();
  mission.start = {{commands::StartPoint::ProxyService, &connect_switch},
                   {commands::StartPoint::BackgroundTasks, &start_brake},
                   {commands::StartPoint::TakeoverRecovered, &check_trust_at_startup}};
  return mission;
}

}  // namespace larkspan::mission
