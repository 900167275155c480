// The capability scan's commands: "capability_scan_run" (async, one scan) and
// "capability_scan_snapshot" (sync, the saved view). Registered by the feature;
// never run a scan themselves beyond handing the request to the driver.
#pragma once

#include "base/support/app_error.hpp"
#include "commands/command_table.hpp"
#include "commands/feature.hpp"

namespace larkspan::capability_scan {

AppResult<void> register_commands(commands::CommandTable& table, commands::FeatureContext& context);

}  // namespace larkspan::capability_scan
