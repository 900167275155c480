// The skills feature: skills sync (sealed, signed vault on the sync server), the
// built-in skills and the skills scan. Only app/ includes this header; it hands
// the commands and the automatic sync task to the start-up sequence.
#pragma once

#include "commands/feature.hpp"

namespace larkspan::skills {

commands::Feature feature();

}  // namespace larkspan::skills
