// The database steps of start-up: the version pre-check (a file written by a
// newer program is reported and never opened), the opening with its Retry/Exit
// dialog loop, and the removal of a just-created database when the legacy
// import is abandoned. Called by the shell's setup step on the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "database/database.hpp"
#include "settings/app_config/multi_app_config.hpp"

namespace larkspan::database::startup {

/// The blocking dialog shown when the database cannot be opened.
struct DatabaseDialog {
  std::string_view title;
  std::string message;
  std::string_view retry_label;
  std::string_view exit_label;
};

/// The dialog in the dialog language ("zh-TW", "zh", "ja", anything else English).
DatabaseDialog database_open_dialog(std::string_view language, std::string_view error, std::string_view path);

/// What the start-up loops need from the shell.
struct StartupIo {
  std::string language;                                      // dialog language
  std::function<bool(const DatabaseDialog&)> ask_retry;      // database dialog; true for Retry
  std::function<bool(const AppError&)> ask_retry_migration;  // configuration-migration dialog; true for Retry
  std::function<void(int)> exit_process;                     // ends the process; never returns
};

/// A database file written by a newer program.
struct NewerDatabase {
  std::filesystem::path path;
  std::int32_t version = 0;
};

struct StartupDatabase {
  std::shared_ptr<Database> db;        // set when opened
  std::optional<NewerDatabase> newer;  // set when the file is newer (not opened)
};

/// The version pre-check, then the opening until it succeeds or the user exits.
StartupDatabase open_at_startup(const std::filesystem::path& path, const Collaborators& collaborators,
                                const StartupIo& io);

/// Loads the legacy `config.json` when it exists and the database file does
/// not; a failed load offers Retry or Exit. None when there is nothing to import.
std::optional<app_config::MultiAppConfig> load_legacy_at_startup(
    const std::filesystem::path& codex_config_dir, const StartupIo& io);

/// Imports the legacy configuration (Retry, or Exit after deleting the new
/// database files), then archives `config.json` as `config.json.migrated`.
void import_legacy_at_startup(std::shared_ptr<Database>& db, const app_config::MultiAppConfig& config,
                              const StartupIo& io);

/// Starts the upkeep once on the blocking pool; nothing waits for it.
void start_upkeep(const std::shared_ptr<Database>& db);

/// Deletes the database file and its "-wal", "-shm" and "-journal" side files,
/// ignoring failures (after an abandoned legacy import).
void remove_database_files(const std::filesystem::path& path);

}  // namespace larkspan::database::startup
