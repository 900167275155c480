#include "official_quota/feature.hpp"

#include "codex/config_write/app_managed.hpp"
#include "official_quota/chronicle_guard.hpp"
#include "official_quota/official_first.hpp"
#include "official_quota/quota_commands.hpp"
#include "official_quota/refresh.hpp"

namespace larkspan::official_quota {
namespace {

/// Every proxy server's Responses endpoint applies Official first and the hard stop.
void plug_official_first(commands::FeatureContext& context) {
  context.official_first = proxy::official_first::hooks(context.database);
}

/// Settings, policy warm-up, reminded reset time and the refresh task; then the
/// Computer History guard's stored state and the pause probe of Codex's config writer.
void start_quota_tasks(commands::FeatureContext& context) {
  load_at_startup(*context.database);
  install_refresh_starter();
  start_refresh_task(context.database);
  chronicle_guard::load_at_startup(context.database);
  codex_config_write::set_chronicle_pause_probe([] {
    return chronicle_guard::hold_flag().load() && chronicle_guard::load_state().paused_at.has_value();
  });
}

}  // namespace

commands::Feature feature() {
  commands::Feature quota;
  quota.name = "official_quota";
  // The database handle appears once the setup step opened it; the context lives for the process.
  quota.register_commands = [](commands::CommandTable& table,
                               commands::FeatureContext& context) -> AppResult<void> {
    return register_commands(table, [&context] { return context.database; });
  };
  quota.start = {{commands::StartPoint::ProxyService, &plug_official_first},
                 {commands::StartPoint::BackgroundTasks, &start_quota_tasks}};
  return quota;
}

}  // namespace larkspan::official_quota
