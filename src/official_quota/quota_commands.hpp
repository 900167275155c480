// The official quota's user-interface commands: its status, a refresh on demand
// and the settings save. Registered by the feature record; the status and the save
// run on the blocking pool, the refresh on the async runtime (it waits for the read
// without holding a thread), never on the caller's thread.
#pragma once

#include <chrono>

#include "base/support/app_error.hpp"
#include "commands/blocking_command.hpp"
#include "commands/command_table.hpp"
#include "official_quota/refresh.hpp"

namespace larkspan::official_quota {

/// `refresh_limit` bounds the read of a refresh on demand (the program's own limit unless a
/// test that cannot wait that long gives a shorter one).
AppResult<void> register_commands(commands::CommandTable& table, commands::DatabaseSource database,
                                  std::chrono::milliseconds refresh_limit = kRefreshLimit);

}  // namespace larkspan::official_quota
