#include "lib/database_log_config_store.hpp"

#include "database/dao/settings.hpp"

namespace larkspan::lib {

AppResult<commands::log_settings::LogConfig> DatabaseLogConfigStore::get() {
  const auto db = source_ ? source_() : nullptr;
  if (!db) return commands::log_settings::LogConfig{};
  auto stored = database::dao::settings::get_log_config(*db);
  if (!stored) return fail(stored.error());
  return commands::log_settings::LogConfig{stored->enabled, stored->level};
}

AppResult<void> DatabaseLogConfigStore::set(const commands::log_settings::LogConfig& config) {
  const auto db = source_ ? source_() : nullptr;
  if (!db) return fail(AppError::database("数据库尚未打开"));
  return database::dao::settings::set_log_config(*db, {config.enabled, config.level});
}

}  // namespace larkspan::lib
