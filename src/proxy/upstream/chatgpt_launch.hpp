// What the ChatGPT desktop application's start needs of the proxy's layers: the
// outbound proxy handed to child processes, whether a managed tunnel is in force, and
// the user-interface language of the failure texts. Called by the desktop commands,
// the workspace features and the doctor; holds no state of its own.
#pragma once

#include "codex/desktop/chatgpt_app.hpp"

namespace larkspan::proxy::upstream {

/// The hooks of this program's egress settings and shim.
::larkspan::codex_desktop::ChatGptLaunchHooks chatgpt_launch_hooks();

}  // namespace larkspan::proxy::upstream
