/*
 * Opens the database, loads and imports a legacy configuration, and starts maintenance, turning
 * failures into a retry-or-exit question asked through the StartupIo callbacks. Opening yields a
 * database handle, the details of a newer file, or neither once the user has chosen to exit. The
 * legacy check looks for the database file on disk, so load_legacy_at_startup has to run before
 * anything creates that file. import_legacy_at_startup then needs the opened handle and may reset
 * it, and start_upkeep accepts the null handle this leaves.
 */
#include "database/startup.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/config/paths.hpp"
#include "base/runtime/runtime.hpp"
#include "database/maintenance.hpp"
#include "database/migration/legacy_import.hpp"
#include "settings/app_config/legacy_config.hpp"

namespace larkspan::database::startup {

// The title and labels are views of string literals and stay valid for the whole run, while the
// message owns its text. Language tags are compared whole, so "zh" gets Simplified Chinese but a
// tag such as "zh-HK" falls through to English.
DatabaseDialog database_open_dialog(std::string_view language, std::string_view error,
                                    std::string_view path) {
  if (language == "zh-TW") {
    return {
        "資料啟動失敗",
        fmt::format(
            "無法開啟或升級資料。\n{}\n資料檔案：{}"
            "\n原始資料仍保留，不會自動刪除。\n可能是版本較新、檔案損壞，\n"
            "或權限不足、磁碟空間不足。\n請先備份整個設定目錄。\n備份須包含 lk-dev.db。\n"
            "若提示資料版本較新，請更新應用。\n若剛更新後出錯，可先退回舊版。\n匯出或備份資料後，再更新。\n"
            "點擊「重試」，重新開啟資料。\n點擊「結束」，關閉應用。",
            error, path),
        "重試", "結束"};
  }
  if (language == "zh") {
    return {
        "数据启动失败",
        fmt::format(
            "无法打开或升级数据。\n{}\n数据文件：{}"
            "\n原数据仍保留，不会自动删除。\n可能是版本较新、文件损坏，\n"
            "或权限不足、磁盘空间不足。\n请先备份整个设置目录。\n备份须包含 lk-dev.db。\n"
            "若提示数据版本较新，请升级应用。\n若刚升级后出错，可先退回旧版。\n导出或备份数据后，再升级。\n"
            "点击「重试」，重新打开数据。\n点击「退出」，关闭应用。",
            error, path),
        "重试", "退出"};
  }
  if (language == "ja") {
    return {
        "データの起動に失敗しました",
        fmt::format(
            "データを開くかアップグレードできません。\n{}\nデータファイル：{}\n"
            "元のデータは残っています。自動的には削除されません。\n"
            "原因として、データのバージョンが新しい、ファイルが破損している、権限が足りない、"
            "ディスクの空きが少ないなどが考えられます。\n設定ディレクトリ全体をバックアップしてください。\n"
            "バックアップには lk-dev.db を含めてください。\n"
            "データのバージョンが新しいと表示された場合は、アプリを更新してください。\n"
            "更新直後にエラーになった場合は、いったん旧版に戻してください。\n"
            "データをエクスポートまたはバックアップしたあとで、更新してください。\n"
            "「再試行」を押すと、データを開き直します。\n「終了」を押すと、アプリを閉じます。",
            error, path),
        "再試行", "終了"};
  }
  return {
      "Database Initialization Failed",
      fmt::format(
          "An error occurred while initializing or migrating the database:\n\n{}\n\nDatabase file "
          "path:\n{}\n\n"
          "Your data is NOT lost - the app will not delete the database automatically.\n"
          "Common causes include: newer database version, corrupted file, permission issues, or low disk "
          "space.\n\nSuggestions:\n1) Back up the entire config directory (including lk-dev.db)\n"
          "2) If you see “database version is newer”, please upgrade Larkspan\n"
          "3) If this happened right after upgrading, consider rolling back to export/backup then upgrade "
          "again\n\nClick 'Retry' to attempt initialization again\nClick 'Exit' to close the program",
          error, path),
      "Retry", "Exit"};
}

StartupDatabase open_at_startup(const std::filesystem::path& path, const Collaborators& collaborators,
                                const StartupIo& io) {
  // A failed pre-check is only logged, because the opening below meets the same file and has a
  // dialog for its own errors.
  if (auto version = read_existing_schema_version(path); !version) {
    spdlog::warn("预检数据库版本失败，继续正常初始化流程: {}", version.error().display());
  } else if (version->first) {
    spdlog::warn("数据库版本过新（v{}），引导用户在应用内升级应用", version->second);
    // Returning here keeps open_database_at away from a file with a newer schema; the caller
    // recognises the case by a null db with newer set.
    return StartupDatabase{nullptr, NewerDatabase{path, version->second}};
  }
  for (;;) {
    auto db = open_database_at(path, collaborators);
    if (db) return StartupDatabase{std::move(*db), std::nullopt};
    spdlog::error("Failed to init database: {}", db.error().display());
    const auto dialog = database_open_dialog(io.language, db.error().display(), path.string());
    // An empty callback counts as Exit, so the loop cannot spin without a user to answer it.
    if (io.ask_retry && io.ask_retry(dialog)) {
      spdlog::info("用户选择重试初始化数据库");
      continue;
    }
    spdlog::info("用户选择退出程序");
    if (io.exit_process) io.exit_process(1);
    // Reached only when exit_process is empty or returns; both members are then unset, which
    // differs from the newer-file result.
    return StartupDatabase{};
  }
}

namespace {

// status reports a missing file through ec just as it does a refused one, so both give false. The
// file type is not looked at.
bool metadata_readable(const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  return !ec;
}

}  // namespace

std::optional<app_config::MultiAppConfig> load_legacy_at_startup(
    const std::filesystem::path& codex_config_dir, const StartupIo& io) {
  // Both conditions must hold: a readable config.json and no readable database file. Once a
  // database exists, a leftover config.json is ignored.
  if (!metadata_readable(config::get_app_config_path()) || metadata_readable(config::get_database_path())) {
    return std::nullopt;
  }
  spdlog::info("检测到旧版配置文件，验证配置文件...");
  for (;;) {
    auto loaded = app_config::load_legacy_config(codex_config_dir);
    if (loaded) {
      spdlog::info("✓ 配置文件加载成功");
      return std::move(*loaded);
    }
    spdlog::error("加载旧配置文件失败: {}", loaded.error().display());
    if (io.ask_retry_migration && io.ask_retry_migration(loaded.error())) {
      spdlog::info("用户选择重试加载配置文件");
      continue;
    }
    spdlog::info("用户选择退出程序");
    if (io.exit_process) io.exit_process(1);
    // If exit_process returns, the caller gets the same nullopt as when there was nothing to
    // import.
    return std::nullopt;
  }
}

// db must not be null on entry, since it is dereferenced at once. After an abandoned import it is
// null, so callers have to test it again before use.
void import_legacy_at_startup(std::shared_ptr<Database>& db, const app_config::MultiAppConfig& legacy,
                              const StartupIo& io) {
  spdlog::info("开始执行数据迁移...");
  for (;;) {
    auto imported = migration::import_legacy_config(*db, legacy);
    if (imported) break;
    spdlog::error("配置迁移失败: {}", imported.error().display());
    if (io.ask_retry_migration && io.ask_retry_migration(imported.error())) {
      spdlog::info("用户选择重试迁移");
      continue;
    }
    spdlog::info("用户选择退出，删除本次新建的数据库以便下次重试导入");
    // The path has to be read before the reset, which gives up this handle ahead of the file
    // removal. With the new file gone, load_legacy_at_startup finds the import still to be done at
    // the next start.
    const auto path = db->path();
    db.reset();
    remove_database_files(path);
    if (io.exit_process) io.exit_process(1);
    return;
  }
  spdlog::info("✓ 配置迁移成功");
  const auto from = config::get_app_config_path();
  auto to = from;
  // replace_extension swaps only the last extension and adds the dot itself, so config.json
  // becomes config.json.migrated.
  to.replace_extension("json.migrated");
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  // A failed rename is only a warning: the data is already imported, and the existing database
  // file keeps the next start from importing again.
  if (ec) {
    spdlog::warn("归档旧配置文件失败: {}", error::io_at(from, ec).display());
  } else {
    spdlog::info("✓ 旧配置已归档为 config.json.migrated");
  }
}

// The lambda holds its own shared_ptr, so the database outlives the maintenance run even if the
// caller lets go first.
void start_upkeep(const std::shared_ptr<Database>& db) {
  if (!db) return;
  (void)runtime::spawn_blocking([db] { run_startup_maintenance(db); });
}

void remove_database_files(const std::filesystem::path& path) {
  std::error_code ec;
  // Nothing reads ec; it is there to pick the overloads that do not throw on file-system errors.
  // The side files go too, because SQLite would look for a journal of the same name beside a new
  // database.
  std::filesystem::remove(path, ec);
  for (const char* suffix : {"-wal", "-shm", "-journal"})
    std::filesystem::remove(config::path_with_suffix(path, suffix), ec);
}

}  // namespace larkspan::database::startup
