// The local database: the one SQLite connection of the process behind one lock,
// its opening (pragmas, tables, migrations, repairs) and the pragma readers.
// Called by start-up once, then by every store through Database::lock.
// Never places caller text into SQL; never logs provider credentials.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/support/app_error.hpp"
#include "base/support/record.hpp"
#include "database/sqlite.hpp"

namespace larkspan::database {

/// The schema version this program writes and understands.
inline constexpr std::int32_t kSupportedSchemaVersion = 19;

/// The size the write-ahead log's file is cut back to when the log starts afresh (64 MiB):
/// without it the file keeps the largest size the log ever reached, gigabytes when a reader
/// (a database browser) held a snapshot through a burst.
inline constexpr std::int64_t kLogFileBytesAtMost = 67'108'864;

class Database;

/// Backup retention: how many copies to keep and how many bytes they may take.
struct BackupPolicy {
  std::uint32_t retain_count = 10;
  std::uint64_t max_total_bytes = 2'147'483'648ULL;

  friend bool operator==(const BackupPolicy&, const BackupPolicy&) = default;
  static constexpr auto schema() {
    using namespace record;
    return define("BackupPolicy", field("retainCount", &BackupPolicy::retain_count),
                  field("maxTotalBytes", &BackupPolicy::max_total_bytes));
  }
};

/// Services of higher layers that the database calls into. Start-up fills
/// them; each has a conservative built-in used when it is left empty.
struct Collaborators {
  /// Cleans a Codex provider's settings value before it is stored (removes
  /// credentials). Built-in: keeps `modelCatalog` and a text `config` with
  /// every bearer-token line removed, drops everything else.
  std::function<boost::json::value(const boost::json::value& settings,
                                   const std::optional<std::string>& category)>
      sanitize_codex_settings;
  /// Codex's home folder (used by one migration step). Built-in: `<home>/.codex`.
  std::function<std::filesystem::path()> codex_home;
  /// Applies the local pricing file after opening. Built-in: nothing.
  std::function<AppResult<void>(Database&)> apply_pricing_file;
  /// Back-fills missing request costs of the rows created before a time (Unix
  /// seconds), taking the lock for one batch of rows at a time; returns the rows
  /// updated. Built-in: nothing (0 rows).
  std::function<AppResult<std::uint64_t>(Database&, std::int64_t created_before)> backfill_costs_before;
  /// The effective backup policy. Built-in: the settings' backup policy.
  std::function<BackupPolicy()> backup_policy;
  /// Whether the program is exiting (upkeep stops early). Built-in: never.
  std::function<bool()> app_exiting;
};

/// The database handle: exactly one connection behind one mutex.
class Database {
 public:
  /// Exclusive access to the connection until destroyed.
  class Lock {
   public:
    Connection& conn() { return db_->conn_; }
    Connection* operator->() { return &db_->conn_; }
    Connection& operator*() { return db_->conn_; }
    ~Lock();
    Lock(Lock&&) = delete;
    Lock(const Lock&) = delete;

   private:
    friend class Database;
    Lock(const Database& db, std::string_view target);
    Database* db_;
    std::unique_lock<std::mutex> guard_;
    int uncaught_at_start_;
  };

  Database(Connection conn, std::filesystem::path path, Collaborators collaborators = {});
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  /// Takes the connection lock. Never fails: a lock left by a holder that
  /// unwound with an exception is taken over with a warning under `target`.
  [[nodiscard]] Lock lock(std::string_view target = "lk_dev_lib::database") const;

  /// The database file this handle was opened on.
  const std::filesystem::path& path() const { return path_; }
  const Collaborators& collaborators() const { return collaborators_; }

  // Collaborator calls with their built-in fallbacks.
  boost::json::value sanitize_codex_settings(const boost::json::value& settings,
                                             const std::optional<std::string>& category) const;
  std::filesystem::path codex_home() const;
  BackupPolicy backup_policy() const;
  bool app_exiting() const;

 private:
  mutable std::mutex mutex_;
  mutable bool poisoned_ = false;
  mutable Connection conn_;
  std::filesystem::path path_;
  Collaborators collaborators_;
};

/// Opens, configures, creates, migrates and repairs the database at `path`.
AppResult<std::shared_ptr<Database>> open_database_at(const std::filesystem::path& path,
                                                      Collaborators collaborators = {});

/// Opens the database at its usual place (`lk-dev.db` in the data folder).
AppResult<std::shared_ptr<Database>> open_database(Collaborators collaborators = {});

/// Looks at an existing file before it is opened for use: (newer, version).
/// A missing file gives (false, 0) and creates nothing.
AppResult<std::pair<bool, std::int32_t>> read_existing_schema_version(const std::filesystem::path& path);

/// Makes sure the file uses incremental auto-vacuum; true when an existing file
/// was rebuilt (after a backup) to get it.
AppResult<bool> ensure_incremental_auto_vacuum(Database& db);

AppResult<std::int32_t> get_auto_vacuum_mode(Connection& conn);
AppResult<bool> count_user_tables(Connection& conn);
AppResult<std::uint64_t> get_freelist_count(Connection& conn);

/// The built-in sanitiser of Codex provider settings (see Collaborators).
boost::json::value builtin_sanitize_codex_settings(const boost::json::value& settings);

/// Restricts a file or folder to its owner (0600 files, 0700 folders);
/// failures are ignored.
void restrict_to_owner(const std::filesystem::path& path);

}  // namespace larkspan::database
