// The workspace feature: the team workspace synced into Codex's files in the background
// and administered from the user interface. Registers the workspace commands, lays the
// overlay probe and the refresh hooks at start-up and starts the sync worker.
#pragma once

#include "commands/feature.hpp"

namespace larkspan::workspace {

commands::Feature feature();

/// Lays the workspace overlay probe of the configuration writer and the refresh hooks.
void install_probes();

}  // namespace larkspan::workspace
