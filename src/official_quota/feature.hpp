// The official-quota feature as the start-up sequence sees it: its commands,
// Official first on the Responses endpoint, and its start-up steps (settings,
// policy warm-up, the refresh task and the Computer History guard). Called by
// app/'s list of features; never reaches another feature.
#pragma once

#include "commands/feature.hpp"

namespace larkspan::official_quota {

commands::Feature feature();

}  // namespace larkspan::official_quota
