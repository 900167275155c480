// The remote-control feature record: its eight commands, the launch auto-start
// and the host's stop at exit and before an update. Only app/ includes it.
#pragma once

#include "commands/feature.hpp"

namespace larkspan::remote {

commands::Feature feature();

}  // namespace larkspan::remote
