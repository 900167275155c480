// The skills scan's inventory and trigger commands: argument checks, the scan
// lock, the temporary folder, and the order in which the capture provider and the
// app-servers start and stop around the run. Nothing they start outlives the command.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/support/app_error.hpp"
#include "commands/command_table.hpp"

namespace larkspan::skills::scan {

/// The model name of a trigger test: none when blank; "doctor.skills.errors.modelName"
/// over 200 bytes or with a control character.
std::expected<std::optional<std::string>, std::string> trigger_model(
    const std::optional<std::string>& argument);

AppResult<void> register_inventory_command(commands::CommandTable& table);
AppResult<void> register_trigger_command(commands::CommandTable& table);

}  // namespace larkspan::skills::scan
