// The sharing feature as the start-up sequence sees it: its commands, the launch task,
// the stop at exit and the stop hook of provider switching.
#pragma once

#include "commands/feature.hpp"

namespace larkspan::sharing {

commands::Feature feature();

}  // namespace larkspan::sharing
