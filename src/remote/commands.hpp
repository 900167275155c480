// The eight remote-control commands of the user interface: start, stop, status,
// key, open the web client, rotate the key, set the relay endpoint and the
// auto-start flag. Registered by the feature; every failure is a user-facing text.
#pragma once

#include "base/support/app_error.hpp"
#include "commands/command_table.hpp"

namespace larkspan::remote {

AppResult<void> register_commands(commands::CommandTable& table);

/// "打开 {origin} 失败。\n{error}" with every trace of the token removed from the error.
std::string open_web_error_text(std::string_view endpoint, std::string_view error, std::string_view token);

}  // namespace larkspan::remote
