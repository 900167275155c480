/*
 * Asks the source for the database on each call, so one opened later is used without rebuilding
 * the store.
 */
#include "app/database_log_config_store.hpp"

#include "database/dao/settings.hpp"

namespace larkspan::app {

AppResult<commands::log_settings::LogConfig> DatabaseLogConfigStore::get() {
  // Calling an empty std::function would throw, so an unset source counts as no database.
  const auto db = source_ ? source_() : nullptr;
  if (!db) return commands::log_settings::LogConfig{};
  return database::dao::settings::get_log_config(*db);
}

AppResult<void> DatabaseLogConfigStore::set(const commands::log_settings::LogConfig& config) {
  const auto db = source_ ? source_() : nullptr;
  if (!db) return fail(AppError::database("数据库尚未打开"));
  return database::dao::settings::set_log_config(*db, config);
}

}  // namespace larkspan::app
