// Mission control as a feature: its commands, the /mission/mcp route, the switch the
// takeover asks, the brake task and the start-up hook trust check.
#pragma once

#include "commands/feature.hpp"

namespace larkspan::mission {

commands::Feature feature();

}  // namespace larkspan::mission
