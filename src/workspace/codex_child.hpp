// Starting the workspace's own Codex app-server child: the Codex command-line tool found
// on this machine, the outbound proxy of the OpenAI route put on its environment. Used by
// the sync round's import and the launch run. Blocking.
#pragma once

#include <filesystem>
#include <memory>

#include "workspace/receive/app_server_child.hpp"

namespace larkspan::workspace {

/// The started child, or the text to store instead (tool missing, start failed).
receive::ChildResult<std::unique_ptr<receive::AppServerChild>> start_codex_child(
    const std::filesystem::path& codex_home);

}  // namespace larkspan::workspace
