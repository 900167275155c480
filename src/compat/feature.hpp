// The Codex compatibility and preference feature as the start-up sequence sees it: its
// commands (compatibility report and key removal, desktop preferences, runtime policy, feature
// flags and their annotations). It has no start-up or exit step of its own.
#pragma once

#include "commands/feature.hpp"

namespace larkspan::compat {

commands::Feature feature();

}  // namespace larkspan::compat
