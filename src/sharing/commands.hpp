// The sharing commands of the user interface that this build serves: start, stop,
// status, auto-start and the DNS refresh. Registered by the feature record; each body
// reads the database handle when it runs.
#pragma once

#include <functional>
#include <memory>

#include "base/support/app_error.hpp"
#include "commands/command_table.hpp"

namespace larkspan::database {
class Database;
}

namespace larkspan::sharing {

using DatabaseSource = std::function<std::shared_ptr<database::Database>()>;

AppResult<void> register_commands(commands::CommandTable& table, DatabaseSource database);

}  // namespace larkspan::sharing
