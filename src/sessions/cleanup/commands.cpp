#include "sessions/cleanup/commands.hpp"

namespace larkspan::sessions::cleanup {

AppResult<void> register_commands(commands::CommandTable&, commands::FeatureContext&) { return {}; }

}  // namespace larkspan::sessions::cleanup
