// Where the tray's snapshot comes from in the running program: the UI language,
// Codex's takeover, its current provider, the pending update and the access log
// of the last 48 hours. Called by start-up; every source blocks (blocking pool).
#pragma once

#include <memory>

#include "app/shell/tray.hpp"
#include "app/shell/updater.hpp"
#include "database/database.hpp"
#include "providers/takeover/proxy_service.hpp"

namespace larkspan::shell {

tray::TraySources tray_sources(std::shared_ptr<database::Database> db,
                               std::shared_ptr<providers::takeover::ProxyService> proxy_service,
                               std::shared_ptr<updater::PendingUpdate> pending_update);

/// Whether a request of the last 48 hours failed or did not finish (newest 1,000 rows).
AppResult<bool> has_recent_errors(database::Database& db, std::int64_t now_ms);

}  // namespace larkspan::shell
