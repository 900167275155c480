// The voice commands of the user interface: dictation, the realtime handshake, the local
// voice API's start, stop and status, the readiness record and the sample download.
// Registered by the voice feature; the work itself is the voice services'.
#pragma once

#include "base/support/app_error.hpp"
#include "commands/command_table.hpp"

namespace larkspan::voice {

AppResult<void> register_commands(commands::CommandTable& table);

}  // namespace larkspan::voice
