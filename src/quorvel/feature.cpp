#include "quorvel/feature.hpp"

#include <spdlog/spdlog.h>

#include "database/dao/settings.hpp"
#include "proxy/endpoints/endpoints.hpp"
#include "proxy/model_routing/quorvel_candidates.hpp"
#include "quorvel/availability.hpp"
#include "quorvel/commands.hpp"
#include "quorvel/connection.hpp"
#include "quorvel/delegation_link.hpp"
#include "quorvel/health.hpp"
#include "quorvel/judge_loop.hpp"
#include "quorvel/judge_settings.hpp"
#include "quorvel/mcp_endpoint.hpp"
#include "quorvel/mcp_entry.hpp"
#include "quorvel/routing.hpp"
#include "quorvel/self_check.hpp"

namespace larkspan::quorvel {

namespace {

/// The proxy's model lists and the takeover ask the judge's availability; the
/// Responses endpoints route through the judge, picker and sub-agent requests included;
/// the capability scan reaches the judge's status and self-check.
void plug_into_proxy(commands::FeatureContext& context) {
  proxy::quorvel::set_availability_test(
      [](const app_config::Provider& provider) { return is_available(provider); });
  auto db = context.database;
  proxy::model_routing::set_judge_scan_link([db](bool route_active) { return scan_status(db, route_active); },
                                            [db] { return self_check(db); });
  auto routing = std::make_shared<RoutingContext>();
  routing->db = context.database;
  routing->delegation = delegation_services();
  context.quorvel_routing =
      std::make_shared<const proxy::endpoints::QuorvelRoutingHooks>(routing_hooks(routing));
}

/// The gateway origin setting and the workspace decision service.
void start_judge(commands::FeatureContext& context) {
  if (auto& db = context.database) {
    if (auto origin = database::dao::settings::get_setting(*db, kGatewayOriginSettingKey);
        origin && *origin) {
      if (validate_gateway_url(**origin) && (*origin)->starts_with("https://")) set_gateway_origin(**origin);
    }
  }
  refresh_workspace_services();
}

/// The judge's background round (model list, probe and MCP entry) and the entry's following
/// of the scan's finding on the judge: the start-up recovery's last phase, once the takeover
/// it puts back is in place.
void start_rounds(commands::FeatureContext& context) {
  follow_judge_availability(context.database, context.proxy_service);
  start_judge_loop(context.database, context.proxy_service);
}

}  // namespace

commands::Feature feature() {
  commands::Feature judge;
  judge.name = "quorvel";
  judge.register_commands = [](commands::CommandTable& table,
                               commands::FeatureContext& context) -> AppResult<void> {
    return register_commands(table, context);
  };
  judge.register_routes = &install_mcp_route;
  judge.start = {{commands::StartPoint::ProxyService, &plug_into_proxy},
                 {commands::StartPoint::BackgroundTasks, &start_judge},
                 {commands::StartPoint::RecoveryFinished, &start_rounds}};
  return judge;
}

}  // namespace larkspan::quorvel
