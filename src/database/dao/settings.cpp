/*
 * Keeps the program's settings as text in one key/value table and gives them typed meaning.
 * get_setting, set_setting and remove_setting run the SQL, each taking the database lock for its
 * own call; the other functions choose a key, a default and a text form on top of them. A read
 * followed by a write is therefore two separate holds of the lock.
 */
#include "database/dao/settings.hpp"

#include <fmt/format.h>

#include "base/support/text.hpp"

namespace larkspan::database::dao::settings {

namespace {

constexpr std::string_view kTarget = "lk_dev_lib::database::dao::settings";

// A missing key gives a default-built T, but a stored text that cannot be parsed is an error
// headed by `failure`, so a damaged record is not mistaken for defaults.
template <typename T>
AppResult<T> read_record(Database& db, std::string_view key, std::string_view failure) {
  auto stored = get_setting(db, key);
  if (!stored) return fail(stored.error());
  if (!*stored) return T{};
  auto value = record::from_text<T>(**stored);
  if (!value) return fail(AppError::database(fmt::format("{}\n{}", failure, value.error().text())));
  return std::move(*value);
}

}  // namespace

AppResult<std::optional<std::string>> get_setting(Database& db, std::string_view key) {
  // Declared before the statement, so it is destroyed after it: the statement ends while the lock
  // is still held.
  auto lock = db.lock(kTarget);
  auto stmt = lock->prepare("SELECT value FROM settings WHERE key = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto ok = stmt->bind(1, key); !ok) return fail(ok.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>{};
  auto value = stmt->column_text(0);
  if (!value) return fail(value.error());
  return std::optional<std::string>(std::move(*value));
}

AppResult<void> set_setting(Database& db, std::string_view key, std::string_view value) {
  auto lock = db.lock(kTarget);
  auto stmt = lock->prepare("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)");
  if (!stmt) return fail(stmt.error());
  if (auto ok = stmt->bind_all(key, value); !ok) return ok;
  if (auto ok = stmt->run(); !ok) return fail(ok.error());
  return {};
}

AppResult<void> remove_setting(Database& db, std::string_view key) {
  auto lock = db.lock(kTarget);
  auto stmt = lock->prepare("DELETE FROM settings WHERE key = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto ok = stmt->bind(1, key); !ok) return ok;
  if (auto ok = stmt->run(); !ok) return fail(ok.error());
  return {};
}

// The match is exact: "TRUE" or " 1" reads as false, as does a missing key.
AppResult<bool> get_setting_flag(Database& db, std::string_view key) {
  auto value = get_setting(db, key);
  if (!value) return fail(value.error());
  return *value && (**value == "1" || **value == "true");
}

AppResult<LogConfig> get_log_config(Database& db) {
  return read_record<LogConfig>(db, "log_config", "读取记录设置失败。");
}

AppResult<void> set_log_config(Database& db, const LogConfig& config) {
  return set_setting(db, "log_config", record::to_compact(config));
}

AppResult<OptimizerConfig> get_optimizer_config(Database& db) {
  return read_record<OptimizerConfig>(db, "optimizer_config", "读取优化器设置失败。");
}

AppResult<RectifierConfig> get_rectifier_config(Database& db) {
  return read_record<RectifierConfig>(db, "rectifier_config", "读取整流器设置失败。");
}

// On unless turned off: a missing key, an empty text or "no" all read as true; only "0" and
// "false", after trimming, switch it off.
AppResult<bool> get_turn_cost_notify(Database& db) {
  auto value = get_setting(db, "turn_cost_notify");
  if (!value) return fail(value.error());
  if (!*value) return true;
  const std::string_view v = text::trim(**value);
  return !(v == "0" || v == "false");
}

AppResult<std::optional<std::string>> get_common_config_snippet(Database& db, std::string_view app_type) {
  return get_setting(db, fmt::format("common_config_{}", app_type));
}

// With a snippet this stores it, an empty one included; without one it removes the row, so
// get_common_config_snippet then finds nothing.
AppResult<void> delete_setting(Database& db, std::string_view app_type,
                               const std::optional<std::string>& snippet) {
  const std::string key = fmt::format("common_config_{}", app_type);
  if (!snippet) return remove_setting(db, key);
  return set_setting(db, key, *snippet);
}

// Only the exact text "true" counts here, not the "1" that get_setting_flag accepts.
AppResult<bool> get_common_config_cleared_flag(Database& db, std::string_view app_type) {
  auto value = get_setting(db, fmt::format("common_config_{}_cleared", app_type));
  if (!value) return fail(value.error());
  return *value && **value == "true";
}

// Stores the trimmed address; none, or one that is blank after trimming, removes the row, so this
// function leaves no blank value behind.
AppResult<void> clear_global_proxy_url(Database& db, const std::optional<std::string>& url) {
  if (url) {
    const std::string_view trimmed = text::trim(*url);
    if (!trimmed.empty()) return set_setting(db, "global_proxy_url", trimmed);
  }
  return remove_setting(db, "global_proxy_url");
}

// Writes the words get_turn_cost_notify understands. Off has to be stored as "false", since
// removing the key would read as on.
AppResult<void> save_turn_cost_notify(Database& db, bool on) {
  if (auto ok = set_setting(db, "turn_cost_notify", on ? "true" : "false"); !ok) {
    return fail(AppError::msg(fmt::format("保存回合提醒设置失败。\n{}", ok.error().display())));
  }
  return {};
}

}  // namespace larkspan::database::dao::settings
