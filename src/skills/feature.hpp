// The skills feature: skills sync (sealed, signed vault on the sync server), the
// built-in skills and the skills scan. Only app/ includes this header; it hands
// the commands and the automatic sync task to the start-up sequence.
#pragma once

#include "commands/feature.hpp"
#include "skills/scan_judge.hpp"

namespace larkspan::skills {

/// `judge`: the Quorvel judge's calls the skills scan uses (empty: the judge is refused).
commands::Feature feature(scan::JudgeHooks judge = {});

}  // namespace larkspan::skills
