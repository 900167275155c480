// The log configuration: the record `LogConfig`, the rule that turns it into a
// log level, and the bodies of the commands `log_config_get` and
// `log_config_save`. Called by the command table and by start-up; the stored
// value lives behind `LogConfigStore` (the database's key/value settings once
// the database is open). Never writes a log line below the chosen level.
#pragma once

#include <spdlog/common.h>

#include <boost/json/value.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/support/app_error.hpp"
#include "base/support/record.hpp"
#include "commands/command_table.hpp"
#include "database/dao/settings.hpp"

namespace larkspan::commands::log_settings {

/// The stored log configuration (the database setting `log_config`).
using LogConfig = database::dao::settings::LogConfig;

/// Where the configuration is kept (the database setting `log_config`).
class LogConfigStore {
 public:
  virtual ~LogConfigStore() = default;
  /// The stored configuration, or the default one when nothing is stored.
  virtual AppResult<LogConfig> get() = 0;
  virtual AppResult<void> set(const LogConfig& config) = 0;
};

/// off when disabled; "error", "warn", "debug", "trace" (any case) as such;
/// anything else info.
spdlog::level::level_enum level_filter(const LogConfig& config);

/// Body of `log_config_get`: the stored configuration or
/// "读取记录设置失败。\n{error}".
AppResult<LogConfig> read_log_config(LogConfigStore& store);

/// Body of `log_config_save`: normalises and checks the level, stores, applies
/// the new level at once and returns the stored configuration.
AppResult<LogConfig> save_log_config(LogConfigStore& store, LogConfig config);

/// Binds `log_config_get` and `log_config_save` to the store.
AppResult<void> register_commands(CommandTable& table, std::shared_ptr<LogConfigStore> store);

}  // namespace larkspan::commands::log_settings
