#include "proxy/server/database_store.hpp"

#include "database/dao/settings.hpp"

namespace larkspan::proxy::server {
namespace {

class DatabaseSettingsStore final : public SettingsStore {
 public:
  explicit DatabaseSettingsStore(std::shared_ptr<database::Database> db) : db_(std::move(db)) {}
  AppResult<std::optional<std::string>> get_setting(std::string_view key) override {
    return database::dao::settings::get_setting(*db_, key);
  }
  AppResult<void> set_setting(std::string_view key, std::string_view value) override {
    return database::dao::settings::set_setting(*db_, key, value);
  }

 private:
  std::shared_ptr<database::Database> db_;
};

}  // namespace

std::shared_ptr<SettingsStore> database_settings_store(std::shared_ptr<database::Database> db) {
  return std::make_shared<DatabaseSettingsStore>(std::move(db));
}

}  // namespace larkspan::proxy::server
