// The Codex login and ChatGPT desktop application commands: start a login in the
// desktop application, show the login status, start, restart or inspect the
// application. Every PowerShell run happens on the blocking pool.
#pragma once

#include "commands/feature.hpp"

namespace larkspan::sessions::desktop {

AppResult<void> register_commands(commands::CommandTable& table, commands::FeatureContext& context);

}  // namespace larkspan::sessions::desktop
