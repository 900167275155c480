// Asynchronous commands whose body reads or writes the database: the body runs
// on the runtime's blocking pool, never on the caller's thread. Called by the
// command modules of app/ and the features; never opens the database itself.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/support/app_error.hpp"
#include "commands/command_table.hpp"

namespace larkspan::database {
class Database;
}

namespace larkspan::commands {

/// The open database, or nullptr while there is none.
using DatabaseSource = std::function<std::shared_ptr<database::Database>()>;

/// A command body over the open database.
using DatabaseBody = std::function<CommandResult(CommandArgs&, database::Database&)>;

/// Binds an asynchronous command whose body runs on the blocking pool. Without a
/// database it answers `task_failure` and "数据库尚未打开"; a body that throws
/// answers `task_failure` and the failure text.
AppResult<void> register_blocking(CommandTable& table, std::string_view name, std::string task_failure,
                                  DatabaseSource database, DatabaseBody body);

}  // namespace larkspan::commands
