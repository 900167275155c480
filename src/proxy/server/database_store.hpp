// The proxy's settings view over the local database's key/value table.
#pragma once

#include <memory>

#include "proxy/core/settings_store.hpp"

namespace larkspan::database {
class Database;
}

namespace larkspan::proxy::server {

/// get_setting / set_setting of the database's `settings` table.
std::shared_ptr<SettingsStore> database_settings_store(std::shared_ptr<database::Database> db);

}  // namespace larkspan::proxy::server
