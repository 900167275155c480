// The Codex doctor as a feature: its commands (scan, export bundle, hooks, hook product
// registry, versions, start-up check, thread titles). Registered by app/ through the feature list.
#pragma once

#include "commands/feature.hpp"

namespace larkspan::doctor {

commands::Feature feature();

}  // namespace larkspan::doctor
