// The workspace feature: the team workspace synced into Codex's files in the background
// and administered from the user interface. Registers the workspace commands, lays the
// overlay probe and the refresh hooks at start-up and starts the sync worker.
#pragma once

#include "commands/feature.hpp"
#include "workspace/receive/receive.hpp"

namespace larkspan::workspace {

commands::Feature feature();

/// Lays the workspace overlay probe of the configuration writer and the refresh hooks.
void install_probes();

/// The ChatGPT desktop application as the workspace's merge and launches drive it (what
/// `install_probes` installs); a failed start answers only its own failure text.
receive::ChatGptControl desktop_chatgpt_control();

}  // namespace larkspan::workspace
