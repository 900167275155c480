// The capability scan feature: its commands and its start-up step (snapshot,
// learned facts, the first free scan). Only app/ includes this header.
#pragma once

#include "commands/feature.hpp"

namespace larkspan::capability_scan {

commands::Feature feature();

}  // namespace larkspan::capability_scan
