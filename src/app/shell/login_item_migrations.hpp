// The one-time launch-at-login migrations of start-up: the login item of the
// program's earlier name, and on a computer that holds a managed connection of the
// maker's service the upstream switcher's item, give way to the program's own item.
// Called by start-up on the main thread; a failed migration leaves the done-marker
// unwritten, so both run again at the next start. Never re-creates an old item.
#pragma once

#include <filesystem>
#include <string_view>

namespace larkspan::database {
class Database;
}

namespace larkspan::login_item_migrations {

/// The database setting that marks the migrations as done.
inline constexpr std::string_view kMigrationsDoneKey = "startup_login_item_migrations_done";

/// Runs the brand and the managed migration unless the marker is set; writes the
/// marker when neither failed. `receipt_path` is the login vault record's path.
void run_login_item_migrations(database::Database& db, const std::filesystem::path& receipt_path);

}  // namespace larkspan::login_item_migrations
