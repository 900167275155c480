// The log configuration kept in the database's `settings` table. Start-up
// creates the store before the database is open; until then it answers the
// default configuration and refuses to save.
#pragma once

#include <functional>
#include <memory>

#include "app/commands/log_settings/log_settings.hpp"
#include "database/database.hpp"

namespace larkspan::app {

class DatabaseLogConfigStore final : public commands::log_settings::LogConfigStore {
 public:
  using DatabaseSource = std::function<std::shared_ptr<database::Database>()>;

  explicit DatabaseLogConfigStore(DatabaseSource source) : source_(std::move(source)) {}

  AppResult<commands::log_settings::LogConfig> get() override;
  AppResult<void> set(const commands::log_settings::LogConfig& config) override;

 private:
  DatabaseSource source_;
};

}  // namespace larkspan::app
