// The auto-delegation feature as the start-up sequence sees it: the status and
// save commands of Codex's sub-agent roles. Called by app/'s list of features;
// never reaches another feature.
#pragma once

#include "commands/feature.hpp"

namespace larkspan::auto_delegation {

commands::Feature feature();

}  // namespace larkspan::auto_delegation
