// Provider store: the `providers` table of every application kind, with the
// current-provider and failover-queue flags. The credential-carrying columns
// (`settings_config`, `meta`) are stored in protected form and Codex settings
// are always cleaned of bearer tokens before they are stored.
#pragma once

#include "database/database.hpp"

namespace larkspan::database::dao::providers {

/// Opening clean-up: rewrites stored Codex provider settings in their cleaned,
/// protected form. Copes with any older schema.
AppResult<void> sanitize_codex_provider_configs(Database& db);

}  // namespace larkspan::database::dao::providers
