// The local command-line agents' link as the takeover sees it: whether any agent is
// enabled (asked when the provider section is written), and the connected and
// disconnected marks (after the MCP entry is written; when Codex's configuration is
// restored or the server stops). The local CLI feature sets it once at start-up;
// empty members mean the feature is not part of this build.
#pragma once

#include <functional>

namespace larkspan::providers::takeover {

struct LocalCliLink {
  std::function<bool()> any_enabled;
  std::function<void()> mark_connected;
  std::function<void()> mark_disconnected;
};

/// Installs the feature's link (start-up; tests reset it with an empty one).
void set_local_cli_link(LocalCliLink link);
LocalCliLink local_cli_link();
/// Runs the disconnected mark when a feature set one.
void mark_local_cli_disconnected();

}  // namespace larkspan::providers::takeover
