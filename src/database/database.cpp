#include "database/database.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <mutex>

#include "base/config/paths.hpp"
#include "base/support/text.hpp"
#include "database/backup/backup.hpp"
#include "database/change_watch.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/proxy.hpp"
#include "database/lock_reentry.hpp"
#include "database/schema/schema.hpp"
#include "settings/accessors.hpp"

namespace larkspan::database {

namespace fs = std::filesystem;

// ---- Database -----------------------------------------------------------------

namespace {

/// Tables the proxy's requests write themselves (logs, health, usage): their
/// rows are not settings, so writing them leaves the settings generation alone.
bool is_request_record_table(std::string_view table) {
  static constexpr std::string_view kTables[] = {
      "proxy_request_logs",  "provider_health",  "stream_check_logs",
      "usage_daily_rollups", "session_log_sync", "proxy_access_logs",
      "codex_usage_files",   "model_pricing",    "usage_rollup_progress"};
  for (auto t : kTables) {
    if (t == table) return true;
  }
  return false;
}

/// The change counters of one database file, and how many threads wait for the lock of a
/// handle on it.
struct ChangeCounters {
  std::atomic<std::uint64_t> settings{1};
  std::atomic<std::uint64_t> pricing{1};
  std::atomic<std::uint64_t> request_log{1};
  std::atomic<int> lock_waiters{0};
  /// Pages in the write-ahead log after the last commit on the handle's connection.
  std::atomic<std::int64_t> log_pages{0};
};

/// The change counters of each database file opened by this process.
class SettingsGenerations {
 public:
  std::shared_ptr<ChangeCounters> of(const fs::path& path) {
    std::lock_guard lock(mutex_);
    auto& counters = counters_[path];
    if (!counters) counters = std::make_shared<ChangeCounters>();
    return counters;
  }

 private:
  std::mutex mutex_;
  std::map<fs::path, std::shared_ptr<ChangeCounters>> counters_;
};

SettingsGenerations& settings_generations() {
  static SettingsGenerations generations;
  return generations;
}

void count_settings_change(void* counters, int, const char*, const char* table, sqlite3_int64) {
  if (table == nullptr) return;
  auto* c = static_cast<ChangeCounters*>(counters);
  const std::string_view name(table);
  if (name == "proxy_request_logs") {
    c->request_log.fetch_add(1, std::memory_order_acq_rel);
  } else if (name == "model_pricing") {
    c->pricing.fetch_add(1, std::memory_order_acq_rel);
  } else if (!is_request_record_table(name)) {
    c->settings.fetch_add(1, std::memory_order_acq_rel);
  }
}

/// After every commit on the handle's connection: notes how many pages the write-ahead log
/// holds, and copies the log into the file itself once it holds kLogCopyInCommitPages (the
/// write queue copies it well before that, outside the lock; this catches the writes that
/// do not go through the queue, as SQLite's own copy would).
int note_log_pages(void* counters, sqlite3* conn, const char* schema, int pages) {
  static_cast<ChangeCounters*>(counters)->log_pages.store(pages, std::memory_order_release);
  if (pages >= kLogCopyInCommitPages) (void)sqlite3_wal_checkpoint(conn, schema);
  return SQLITE_OK;
}

}  // namespace

std::int64_t log_pages(const Database& db) {
  return settings_generations().of(db.path())->log_pages.load(std::memory_order_acquire);
}

SettingsGeneration settings_generation(const Database& db) {
  auto counters = settings_generations().of(db.path());
  return SettingsGeneration(counters, &counters->settings);
}

SettingsGeneration pricing_generation(const Database& db) {
  auto counters = settings_generations().of(db.path());
  return SettingsGeneration(counters, &counters->pricing);
}

SettingsGeneration request_log_generation(const Database& db) {
  auto counters = settings_generations().of(db.path());
  return SettingsGeneration(counters, &counters->request_log);
}

bool lock_wanted(const Database& db) {
  return settings_generations().of(db.path())->lock_waiters.load(std::memory_order_acquire) > 0;
}

Database::Database(Connection conn, fs::path path, Collaborators collaborators)
    : conn_(std::move(conn)), path_(std::move(path)), collaborators_(std::move(collaborators)) {
  // The counter outlives the connection (the registry keeps it), so the hook's pointer stays valid.
  if (conn_.is_open()) {
    auto* counters = settings_generations().of(path_).get();
    sqlite3_update_hook(conn_.raw(), &count_settings_change, counters);
    // In place of SQLite's own copy of the log at the end of a commit (see note_log_pages).
    sqlite3_wal_hook(conn_.raw(), &note_log_pages, counters);
  }
}

namespace {
/// The database whose lock this thread holds for a `LockReentry`.
thread_local const Database* t_reentered = nullptr;
}  // namespace

LockReentry::LockReentry(Database::Lock&, const Database& db) : previous_(t_reentered) { t_reentered = &db; }

LockReentry::~LockReentry() { t_reentered = previous_; }

Database::Lock::Lock(const Database& db, std::string_view target)
    : db_(const_cast<Database*>(&db)),
      guard_(db.mutex_, std::defer_lock),
      uncaught_at_start_(std::uncaught_exceptions()) {
  // Inside a `LockReentry` this thread holds the lock already. A thread that has to wait
  // says so, so that a holder taking the lock batch after batch lets it in between.
  if (t_reentered != &db && !guard_.try_lock()) {
    const auto counters = settings_generations().of(db.path_);
    counters->lock_waiters.fetch_add(1, std::memory_order_acq_rel);
    guard_.lock();
    counters->lock_waiters.fetch_sub(1, std::memory_order_acq_rel);
  }
  if (db_->poisoned_) {
    spdlog::warn("数据库锁曾在持有期间 panic，恢复继续使用");
    db_->poisoned_ = false;
  }
}

Database::Lock::~Lock() {
  // A holder that unwinds with an exception leaves the lock "poisoned": the
  // next holder is warned and goes on with the connection as it is.
  if (std::uncaught_exceptions() > uncaught_at_start_) db_->poisoned_ = true;
}

Database::Lock Database::lock(std::string_view target) const { return Lock(*this, target); }

boost::json::value Database::sanitize_codex_settings(const boost::json::value& settings,
                                                     const std::optional<std::string>& category) const {
  if (collaborators_.sanitize_codex_settings)
    return collaborators_.sanitize_codex_settings(settings, category);
  return builtin_sanitize_codex_settings(settings);
}

fs::path Database::codex_home() const {
  if (collaborators_.codex_home) return collaborators_.codex_home();
  if (const char* codex = std::getenv("CODEX_HOME"); codex && *codex) return codex;
  const char* home = std::getenv("LARKSPAN_TEST_HOME");
  if (!home || !*home) home = std::getenv("FENNICK_TEST_HOME");
  if (!home || !*home) home = std::getenv("HOME");
  return fs::path(home ? home : "") / ".codex";
}

BackupPolicy Database::backup_policy() const {
  if (collaborators_.backup_policy) return collaborators_.backup_policy();
  return BackupPolicy{settings::get_backup_retain_count(), settings::get_backup_max_total_bytes()};
}

bool Database::app_exiting() const { return collaborators_.app_exiting && collaborators_.app_exiting(); }

// ---- helpers --------------------------------------------------------------------

void restrict_to_owner(const fs::path& path) { (void)config::restrict_file_access(path); }

namespace {

void restrict_database_files(const fs::path& path) {
  restrict_to_owner(path);
  if (path.has_parent_path()) restrict_to_owner(path.parent_path() / "backups");
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    restrict_to_owner(config::path_with_suffix(path, suffix));
  }
}

bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool contains_bearer_token(std::string_view line) {
  return line.find("experimental_bearer_token") != std::string_view::npos;
}

}  // namespace

boost::json::value builtin_sanitize_codex_settings(const boost::json::value& settings) {
  boost::json::object out;
  const auto* obj = settings.if_object();
  if (obj == nullptr) return out;
  if (const auto* catalog = obj->if_contains("modelCatalog")) out["modelCatalog"] = *catalog;
  if (const auto* config = obj->if_contains("config")) {
    std::string kept;
    if (const auto* text = config->if_string()) {
      std::string_view rest(text->data(), text->size());
      while (!rest.empty()) {
        const auto nl = rest.find('\n');
        const std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl + 1);
        rest.remove_prefix(line.size());
        if (!contains_bearer_token(line)) kept.append(line);
      }
    }
    out["config"] = kept;
  }
  return out;
}

AppResult<std::int32_t> get_auto_vacuum_mode(Connection& conn) {
  auto v = conn.query_int("PRAGMA auto_vacuum;");
  if (!v) return fail(AppError::database("读取 auto_vacuum 失败: " + v.error().message));
  return static_cast<std::int32_t>(*v);
}

AppResult<bool> count_user_tables(Connection& conn) {
  auto v =
      conn.query_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  if (!v) return fail(AppError::database("读取表数量失败: " + v.error().message));
  return *v > 0;
}

AppResult<std::uint64_t> get_freelist_count(Connection& conn) {
  auto v = conn.query_int("PRAGMA freelist_count;");
  if (!v) return fail(AppError::database("读取 freelist_count 失败: " + v.error().message));
  return *v < 0 ? 0 : static_cast<std::uint64_t>(*v);
}

AppResult<bool> ensure_incremental_auto_vacuum(Database& db) {
  std::int32_t mode = 0;
  bool has_tables = false;
  {
    auto lock = db.lock();
    auto m = get_auto_vacuum_mode(lock.conn());
    if (!m) return fail(m.error());
    if (*m == 2) return false;
    mode = *m;
    auto t = count_user_tables(lock.conn());
    if (!t) return fail(t.error());
    has_tables = *t;
  }
  if (has_tables) {
    spdlog::info("Detected auto_vacuum={}, rebuilding database to enable incremental vacuum", mode);
    auto b = backup::create_db_backup(db);
    if (!b) return fail(b.error());
  }
  auto lock = db.lock();
  Connection& conn = lock.conn();
  auto m = get_auto_vacuum_mode(conn);
  if (!m) return fail(m.error());
  if (*m == 2) {
    spdlog::info("Incremental auto-vacuum configured for new database");
    return false;
  }
  auto t = count_user_tables(conn);
  if (!t) return fail(t.error());
  if (auto ok = conn.exec("PRAGMA auto_vacuum = INCREMENTAL;"); !ok) {
    return fail(AppError::database("设置 auto_vacuum 失败: " + ok.error().message));
  }
  if (!*t) {
    spdlog::info("Incremental auto-vacuum configured for new database");
    return false;
  }
  if (auto ok = conn.exec("VACUUM;"); !ok)
    return fail(AppError::database("执行 VACUUM 失败: " + ok.error().message));
  if (auto ok = conn.exec("PRAGMA foreign_keys = ON;"); !ok) {
    return fail(AppError::database("恢复 foreign_keys 失败: " + ok.error().message));
  }
  spdlog::info("Incremental auto-vacuum enabled after database rebuild");
  return true;
}

AppResult<std::pair<bool, std::int32_t>> read_existing_schema_version(const fs::path& path) {
  if (!metadata_readable(path)) return std::pair<bool, std::int32_t>{false, 0};
  auto conn = Connection::open(path);
  if (!conn) return fail(conn.error());
  if (auto ok = conn->set_busy_timeout(5000); !ok) return fail(ok.error());
  auto version = schema::get_user_version(*conn);
  if (!version) return fail(version.error());
  return std::pair<bool, std::int32_t>{*version > kSupportedSchemaVersion, *version};
}

AppResult<std::shared_ptr<Database>> open_database(Collaborators collaborators) {
  return open_database_at(config::get_database_path(), std::move(collaborators));
}

namespace {

// A file from before versions were recorded may already hold data; it gets a
// backup before the migrations touch it, like any other older file.
AppResult<bool> version_zero_holds_data(Connection& conn) {
  static constexpr std::string_view kCountQueries[][2] = {
      {"providers", "SELECT EXISTS(SELECT 1 FROM providers)"},
      {"settings", "SELECT EXISTS(SELECT 1 FROM settings)"},
      {"mcp_servers", "SELECT EXISTS(SELECT 1 FROM mcp_servers)"},
      {"proxy_request_logs", "SELECT EXISTS(SELECT 1 FROM proxy_request_logs)"},
  };
  for (const auto& [table, query] : kCountQueries) {
    auto exists = schema::table_exists(conn, table);
    if (!exists) return fail(exists.error());
    if (!*exists) continue;
    auto n = conn.query_int(query);
    if (!n) return fail(n.error());
    if (*n > 0) return true;
  }
  return false;
}

AppError newer_version_error(std::int32_t version) {
  return AppError::database(fmt::format("数据版本较新：{}\n当前应用仅支持：{}\n请升级应用后重试。", version,
                                        kSupportedSchemaVersion));
}

}  // namespace

AppResult<std::shared_ptr<Database>> open_database_at(const fs::path& path, Collaborators collaborators) {
  const bool existed_before = metadata_readable(path);
  // An empty file holds no database yet: it is set up like a new one.
  std::error_code size_ec;
  const bool is_new = !existed_before || std::filesystem::file_size(path, size_ec) == 0;

  if (path.has_parent_path()) {
    if (auto ok = config::ensure_dir(path.parent_path()); !ok) return fail(ok.error());
  }
  auto conn = Connection::open(path);
  if (!conn) return fail(conn.error());
  restrict_database_files(path);
  // Another process may open the file from the moment it exists (a second
  // reader, a backup tool): every statement from here on waits for its locks.
  if (auto ok = conn->set_busy_timeout(5000); !ok) return fail(ok.error());
  if (existed_before) {
    // A file written by a newer program is refused before anything (even the
    // journal mode) touches it.
    auto v = schema::get_user_version(*conn);
    if (!v) return fail(v.error());
    if (*v > kSupportedSchemaVersion) return fail(newer_version_error(*v));
  }

  if (auto ok = conn->exec("PRAGMA foreign_keys = ON;"); !ok) return fail(ok.error());
  if (is_new) {
    // Before the journal switch: switching to WAL already writes the first
    // page, after which the mode could only change through a rebuild.
    if (auto ok = conn->exec("PRAGMA auto_vacuum = INCREMENTAL;"); !ok) return fail(ok.error());
  }
  std::string_view synchronous = "FULL";
  if (auto mode = conn->query_text("PRAGMA journal_mode=WAL;"); mode) {
    if (text::ascii_lower(*mode) == "wal") {
      synchronous = "NORMAL";
    } else {
      spdlog::warn(
          "{} 所在的存储未接受 WAL（journal_mode={}），改用 rollback journal "
          "继续；写入会慢一些，功能不受影响",
          path.string(), *mode);
    }
  } else {
    spdlog::warn(
        "{} 所在的存储不支持 WAL（{}），改用 rollback journal 继续；网络盘和虚拟文件系统提供不了 WAL "
        "需要的共享内存和文件锁",
        path.string(), mode.error().message);
  }
  if (auto ok = conn->exec(fmt::format("PRAGMA synchronous = {};", synchronous)); !ok)
    return fail(ok.error());
  if (auto ok = conn->exec("PRAGMA secure_delete = ON;"); !ok) return fail(ok.error());
  // Tuning of this connection alone, so a refusal costs nothing but speed. Every proxied
  // request changes pages all over the access log's request-id index: a page cache of 8 MiB
  // keeps the indexes the request rows touch from being read back for each batch. The log is
  // copied into the file by the write queue, outside the lock (see Database's log hook).
  (void)conn->exec("PRAGMA cache_size = -8192;");
  // The log starts afresh once it was copied whole; this connection writes the batches that
  // start it, and cuts its file back to the bound then.
  (void)conn->exec(fmt::format("PRAGMA journal_size_limit = {};", kLogFileBytesAtMost));

  auto db = std::make_shared<Database>(std::move(*conn), path, std::move(collaborators));
  restrict_database_files(path);

  // An existing unversioned file that holds data is copied before anything
  // (even the table creation) changes it.
  if (existed_before) {
    bool zero_with_data = false;
    {
      auto lock = db->lock();
      auto v = schema::get_user_version(lock.conn());
      if (!v) return fail(v.error());
      if (*v == 0) {
        auto has = version_zero_holds_data(lock.conn());
        if (!has) return fail(has.error());
        zero_with_data = *has;
      }
    }
    if (zero_with_data) {
      spdlog::info("Creating pre-migration database backup (v0 → v{})", kSupportedSchemaVersion);
      if (auto b = backup::create_db_backup(*db); !b) {
        return fail(AppError::database("数据库备份失败，未做任何修改: " + b.error().display()));
      }
    }
  }

  if (auto ok = schema::create_tables(*db); !ok) return fail(ok.error());
  if (auto ok = dao::providers::sanitize_codex_provider_configs(*db); !ok) return fail(ok.error());
  if (auto ok = dao::proxy::sanitize_legacy_codex_live_backup(*db); !ok) return fail(ok.error());

  std::int32_t version = 0;
  {
    auto lock = db->lock();
    auto v = schema::get_user_version(lock.conn());
    if (!v) return fail(v.error());
    version = *v;
  }
  if (version >= 1 && version < kSupportedSchemaVersion) {
    spdlog::info("Creating pre-migration database backup (v{} → v{})", version, kSupportedSchemaVersion);
    if (auto b = backup::create_db_backup(*db); !b) {
      spdlog::warn("Pre-migration backup failed, continuing migration: {}", b.error().display());
    }
  }
  if (auto ok = schema::apply_schema_migrations(*db); !ok) return fail(ok.error());
  if (auto ok = dao::providers::sanitize_codex_provider_configs(*db); !ok) return fail(ok.error());
  if (auto ok = dao::proxy::sanitize_legacy_codex_live_backup(*db); !ok) return fail(ok.error());
  if (auto ok = ensure_incremental_auto_vacuum(*db); !ok) {
    spdlog::warn("Failed to ensure incremental auto-vacuum: {}", ok.error().display());
  }
  if (auto ok = schema::repair_model_pricing(*db); !ok) return fail(ok.error());
  if (db->collaborators().apply_pricing_file) {
    if (auto ok = db->collaborators().apply_pricing_file(*db); !ok) {
      spdlog::warn("Failed to sync local model pricing file: {}", ok.error().display());
    }
  }
  restrict_database_files(path);
  return db;
}

}  // namespace larkspan::database
