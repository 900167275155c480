/*
 * Checks the program's own folders and, when start-up cannot go on, shows a blocking dialog in the
 * user's language and ends the process. The builders take one row of a text table by language and
 * fill in the error and the folder, and `run_blocking_dialog` hands the result to the platform.
 * `check_app_data_dir`, `check_shell_config_dir` and `fail_startup` log the error before the
 * dialog opens and leave through `end_process`, so nothing after a failed check runs. The
 * migration dialog instead returns the user's choice to its caller.
 */
#include "app/startup_dialogs.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>

#include "base/config/files.hpp"
#include "base/config/paths.hpp"
#include "platform/dialogs.hpp"
#include "platform/shell_dirs.hpp"
#include "proxy/core/ui_language.hpp"

namespace larkspan::app {
namespace {

// The values index the rows of the three text tables below: En is row 0, Ja 1, ZhTw 2 and Zh 3. A
// change of order here needs the same change in each table.
enum Lang { En, Ja, ZhTw, Zh };

// Compares exactly and falls back to English, so the returned value is a valid row whatever text a
// caller passes.
Lang lang_of(std::string_view language) {
  if (language == "ja") return Ja;
  if (language == "zh-TW") return ZhTw;
  if (language == "zh") return Zh;
  return En;
}

// The views point at string literals, so a dialog built from a row can carry title and labels
// without copying them. No `secondary` means a dialog with one button.
struct Texts {
  std::string_view title;
  std::string_view primary;
  std::optional<std::string_view> secondary;
  std::string_view message;  // {error} and {folder} placeholders
};

constexpr Texts kStartupError[] = {
    {"Cannot Start", "Exit", std::nullopt,
     "An error occurred during startup, and the app cannot continue.\n{error}\nData directory: "
     "{folder}\n\nYour "
     "data is not modified or deleted.\nPlease check the logs in the logs folder of the data directory, fix "
     "the "
     "problem, and start the app again.\n\nClick 'Exit' to close the app."},
    {"起動できません", "終了", std::nullopt,
     "起動中にエラーが発生したため、アプリを続行できません。\n{error}\nデータディレクトリ：{folder}"
     "\n\nデータは変更も削除もされませ"
     "ん。\nデータディレクトリ内の logs "
     "フォルダーにあるログを確認し、問題を解消してからアプリを再起動してください。\n\n「終了」を押すと、アプ"
     "リを閉じます。"},
    {"無法啟動", "結束", std::nullopt,
     "啟動時發生錯誤，應用無法繼續。\n{error}\n資料目錄：{folder}"
     "\n\n您的資料不會被修改或刪除。\n請查看資料目錄中 logs "
     "資料夾裡的日誌，修復後重新啟動應用。\n\n點擊「結束」，關閉應用。"},
    {"无法启动", "退出", std::nullopt,
     "启动时出现错误，应用无法继续。\n{error}\n数据目录：{folder}"
     "\n\n您的数据不会被修改或删除。\n请查看数据目录中 logs "
     "文件夹里的日志，修复后重新启动应用。\n\n点击「退出」，关闭应用。"},
};

// The one table with two buttons. Retry is the primary one, which is what makes a true answer mean
// "try again". Its messages hold no `{folder}`, so the folder handed to `build` does not show up
// in them.
constexpr Texts kMigrationFailed[] = {
    {"Migration Failed", "Retry", "Exit",
     "An error occurred while migrating configuration:\n\n{error}\n\nYour data is NOT lost - the old config "
     "file is "
     "still preserved.\nYou can roll back to the previous Larkspan version. Other applications\u2019 data is "
     "not "
     "modified.\n\nClick 'Retry' to attempt migration again\nClick 'Exit' to close the program"},
    {"設定の移行に失敗しました", "再試行", "終了",
     "旧設定の移行に失敗しました。\n{error}"
     "\n元のデータと旧設定は残っています。\n他のアプリのデータは変更されません。\n以前のバージョンの "
     "Larkspan "
     "に戻せます。\n「再試行」を押すと、移行を再び行います。\n「終了」を押すと、アプリを閉じます。\n旧版に戻"
     "したあとで、再度開けます。"},
    {"設定遷移失敗", "重試", "結束",
     "舊設定遷移失敗。\n{error}\n原始資料和舊設定仍保留。\n其他應用的資料不會修改。\n可退回上一版 "
     "Larkspan。\n點擊「重試」，重新遷移。\n點擊「結束」，關閉應用。\n退回舊版後，可重新開啟。"},
    {"设置迁移失败", "重试", "退出",
     "旧设置迁移失败。\n{error}\n原数据和旧设置仍保留。\n其他应用的数据不会修改。\n可退回上一版 "
     "Larkspan。\n点击「重试」，重新迁移。\n点击「退出」，关闭应用。\n退回旧版后，可重新打开。"},
};

constexpr Texts kDataDir[] = {
    {"Cannot Prepare the Data Directory", "Exit", std::nullopt,
     "The app data directory could not be prepared safely.\n{error}\nData directory: {folder}\n\nCommon "
     "causes: the "
     "directory or its parent is a symlink to another location, or the directory is owned by another user "
     "(for "
     "example, the app was previously started with sudo).\nThe app cannot continue to start. Your data is "
     "not "
     "modified or deleted.\nPlease fix the directory permissions and start the app again.\n\nClick 'Exit' to "
     "close "
     "the app."},
    {"データディレクトリを準備できません", "終了", std::nullopt,
     "アプリのデータディレクトリを安全に準備できません。\n{error}\nデータディレクトリ：{folder}"
     "\n\n原因として、対象ディレクトリまたは上"
     "位ディレクトリが別の場所へのシンボリックリンク、ディレクトリが別のユーザーに属している（sudo "
     "で起動した場合など）ことが考えられます。\nアプリを起動できません。データは変更も削除もされません。\nデ"
     "ィレクトリの権限を修復してから"
     "、アプリを再起動してください。\n\n「終了」を押すと、アプリを閉じます。"},
    {"無法準備資料目錄", "結束", std::nullopt,
     "無法安全地準備應用資料目錄。\n{error}\n資料目錄：{folder}"
     "\n\n常見原因：該目錄或上層目錄是指向其他位置的符號連結，或目錄歸其他使用"
     "者所有（例如曾用 sudo "
     "啟動）。\n應用無法繼續啟動，您的資料不會被修改或刪除。\n請修復目錄權限後重新啟動應用。\n\n點擊「結束」"
     "，關閉應用。"},
    {"无法准备数据目录", "退出", std::nullopt,
     "无法安全地准备应用数据目录。\n{error}\n数据目录：{folder}"
     "\n\n常见原因：该目录或上层目录是指向其他位置的符号链接，或目录归其他用户"
     "所有（例如曾用 sudo "
     "启动）。\n应用无法继续启动，您的数据不会被修改或删除。\n请修复目录权限后重新启动应用。\n\n点击「退出」"
     "，关闭应用。"},
};

// Replaces the placeholders in one pass from left to right. Inserted text is not scanned again, so
// an error that itself contains "{folder}" is shown as it is.
std::string fill(std::string_view templ, std::string_view error, std::string_view folder) {
  std::string out;
  out.reserve(templ.size() + error.size() + folder.size());
  for (std::size_t i = 0; i < templ.size();) {
    // Near the end `substr` returns a shorter piece, which matches nothing. With "a{error}b" and
    // the error "x", `i` goes 0, 1, 8, 9 and the result is "axb".
    if (templ.substr(i, 7) == "{error}") {
      out += error;
      i += 7;
    } else if (templ.substr(i, 8) == "{folder}") {
      out += folder;
      i += 8;
    } else {
      // Copies a single byte. That keeps the UTF-8 texts whole, because no byte of a multi-byte
      // character equals "{".
      out += templ[i++];
    }
  }
  return out;
}

// Taking the table as a reference to exactly four rows makes a table with another number of rows
// fail to compile.
StartupDialog build(const Texts (&table)[4], std::string_view language, std::string_view error,
                    std::string_view folder) {
  const Texts& t = table[lang_of(language)];
  return StartupDialog{fill(t.message, error, folder), t.title, t.primary, t.secondary};
}

}  // namespace

// The comparison is exact: "zh-TW" stays as it is, while "zh-tw" and "zh-CN" both give "en".
std::string dialog_language_for(std::string_view ui_language) {
  if (ui_language == "zh-TW" || ui_language == "zh" || ui_language == "ja") return std::string(ui_language);
  return "en";
}

std::string dialog_language() { return dialog_language_for(proxy::core::current_ui_language()); }

bool run_blocking_dialog(const StartupDialog& dialog) {
  platform::MessageDialog message{std::string(dialog.title), dialog.message,
                                  std::string(dialog.primary_label), std::nullopt};
  if (dialog.secondary_label) message.secondary_label = std::string(*dialog.secondary_label);
  // Any answer other than the primary button counts as false, so in the migration dialog only an
  // explicit Retry leads to another attempt.
  return platform::show_error_dialog(message) == platform::DialogAnswer::Primary;
}

StartupDialog show_startup_error(std::string_view language, std::string_view error, std::string_view folder) {
  return build(kStartupError, language, error, folder);
}

StartupDialog show_data_dir_error(std::string_view language, std::string_view error,
                                  std::string_view folder) {
  return build(kDataDir, language, error, folder);
}

StartupDialog migration_failed_dialog(std::string_view language, std::string_view error) {
  return build(kMigrationFailed, language, error, "");
}

bool ask_retry_or_exit(const AppError& error) {
  return run_blocking_dialog(migration_failed_dialog(dialog_language(), error.display()));
}

// Each folder is checked, then created, then restricted, in that order, so that a link is refused
// before anything is created or changed through it. A failure returns at once and leaves the steps
// already done in place.
AppResult<void> prepare_app_data_dir(const std::filesystem::path& data_dir) {
  // The program's own folders are never reached through a link: one standing where the default
  // data folder, its logs or its backups belong fails the check, and the link and what it
  // leads to stay as they are (the user's data may well lie behind it). A configured data
  // folder is the user's choice and may be a link.
  if (!config::get_app_config_dir_override()) {
    if (auto real = files::require_real_folder(data_dir); !real) return real;
  }
  if (auto made = config::ensure_dir(data_dir); !made) return made;
  // The folders hold the database, logs and backups: owner-only, like the files in them.
  if (auto r = config::restrict_file_access(data_dir); !r) return r;
  // Unlike the data folder itself, these two must be real folders even when the data folder was
  // configured by the user.
  for (const char* name : {"logs", "backups"}) {
    const auto folder = data_dir / name;
    if (auto real = files::require_real_folder(folder); !real) return real;
    if (auto made = config::ensure_dir(folder); !made) return made;
    if (auto r = config::restrict_file_access(folder); !r) return r;
    std::error_code ec;
    // The overloads with an error code turn an unreadable folder into a returned error instead of
    // an exception.
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return fail(error::io_at(folder, ec));
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) return fail(error::io_at(folder, ec));
      // Looks at the entry itself and not at what a link leads to, so links are recognised and
      // left alone. Subfolders are skipped too; the walk goes one level deep.
      const auto status = it->symlink_status(ec);
      if (ec) return fail(error::io_at(it->path(), ec));
      if (!std::filesystem::is_directory(status) && !std::filesystem::is_symlink(status)) {
        if (auto r = config::restrict_file_access(it->path()); !r) return r;
      }
    }
    // A failed `increment` makes the iterator equal to the end, which leaves the loop before its
    // own check can run. Without this line a listing cut short would pass as complete.
    if (ec) return fail(error::io_at(folder, ec));
  }
  const auto db = data_dir / "lk-dev.db";
  // These files lie directly in the data folder, which the loop above does not list, so they are
  // named one by one. The suffixes are those of SQLite's companion files, for example
  // "lk-dev.db-wal".
  for (const auto& path : {data_dir / "config.json", db, config::path_with_suffix(db, "-journal"),
                           config::path_with_suffix(db, "-wal"), config::path_with_suffix(db, "-shm"),
                           data_dir / "crash.log", data_dir / "crash.log.1", data_dir / "crash.log.2"}) {
    if (auto r = config::restrict_file_access(path); !r) return r;
  }
  return {};
}

namespace {

// A folder of the program's that cannot be used safely: logged, the data-folder dialog, exit code 1.
[[noreturn]] void refuse_folder(const AppError& error, const std::filesystem::path& folder) {
  const std::string text = error.display();
  spdlog::error("应用数据目录安全检查失败: {}", text);
  // The answer is ignored, since this dialog offers Exit only.
  run_blocking_dialog(show_data_dir_error(dialog_language(), text, error::path_text(folder)));
  end_process(1);
}

}  // namespace

void check_app_data_dir() {
  const auto data_dir = config::get_app_config_dir();
  if (auto checked = prepare_app_data_dir(data_dir); !checked) refuse_folder(checked.error(), data_dir);
}

void check_shell_config_dir() {
  const auto dir = platform::shell_config_dir();
  if (auto checked = platform::prepare_private_dir(dir); !checked) refuse_folder(checked.error(), dir);
}

void fail_startup(const AppError& error) {
  const std::string text = error.display();
  spdlog::error("启动失败: {}", text);
  run_blocking_dialog(
      show_startup_error(dialog_language(), text, error::path_text(config::get_app_config_dir())));
  end_process(1);
}

// `_Exit` runs no destructors or exit handlers and need not flush open streams, so log lines and
// output still in a buffer would be lost without the flushes before it. The default logger may be
// null, hence the test.
void end_process(int code) {
  if (auto logger = spdlog::default_logger()) logger->flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace larkspan::app
