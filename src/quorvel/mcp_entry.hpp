// The judge's MCP entry in Codex's configuration follows the judge's switches and its
// availability on the current provider: recomputed by the judge's commands and its
// background round, and at once when the capability scan changes its finding on the
// judge. Every write goes through the takeover's entry update (the Codex switch lock,
// the live file and the takeover backup); nothing is written once the exit has begun.
#pragma once

#include <memory>

#include "base/support/app_error.hpp"
#include "database/database.hpp"
#include "providers/takeover/proxy_service.hpp"

namespace larkspan::quorvel {

/// Writes or removes the entry for the current provider. Blocking.
AppResult<void> refresh_mcp_entry(providers::takeover::ProxyService& service, database::Database& db);

/// From now on every change of the scan's judge-unavailable mark refreshes the entry on the
/// blocking pool, while the database and the service live. Each refresh decides under the
/// switch lock, so the last to write wrote what holds last.
void follow_judge_availability(const std::shared_ptr<database::Database>& db,
                               const std::shared_ptr<providers::takeover::ProxyService>& service);

}  // namespace larkspan::quorvel
