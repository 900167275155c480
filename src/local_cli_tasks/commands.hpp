// The local CLI user-interface commands: the settings view, switching agents on or
// off (bringing Codex's MCP entry up to date under the provider-switch lock) and
// clearing finished tasks. Registered by the feature; run on the blocking pool.
#pragma once

#include <boost/json/value.hpp>

#include "base/support/app_error.hpp"
#include "commands/command_table.hpp"
#include "commands/feature.hpp"
#include "local_cli_tasks/records.hpp"

namespace larkspan::providers::takeover {
class ProxyService;
}

namespace larkspan::local_cli_tasks {

/// Blocking: the settings view {"settings", "candidates", "routeActive", "jobCount"}.
std::expected<boost::json::value, std::string> settings_view(providers::takeover::ProxyService* service);
/// Blocking: stores the enabled agents and brings Codex's entry up to date; true when
/// the entry was installed and the link marked connected.
std::expected<bool, std::string> set_enabled_command(providers::takeover::ProxyService* service,
                                                     Settings settings);

AppResult<void> register_commands(commands::CommandTable& table, commands::FeatureContext& context);

}  // namespace larkspan::local_cli_tasks
