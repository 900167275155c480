// The provider service: validates, adds, updates and switches Codex providers, keeping the
// database, the settings' current provider and Codex's live files in step, also while the
// proxy has taken Codex over. Called by the command handlers (on the blocking pool).
// Never logs a provider credential.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/support/app_error.hpp"
#include "providers/takeover/proxy_service.hpp"
#include "settings/app_config/provider.hpp"

namespace larkspan::providers::catalog {

AppResult<void> validate_codex_provider_settings(const app_config::Provider& provider);
/// Clears usage-script credentials that repeat the provider's own.
void dedupe_usage_script_credentials(app_config::Provider& provider);
/// Replaces the settings by their sanitised, storable form.
void normalize_provider_settings(app_config::Provider& provider);
/// Trimmed, without trailing "/".
std::string normalize_base_url(std::string_view text);

/// Add and update store the provider and bring Codex's files in line when it is current; when
/// that write fails, the stored record (and the takeover's backup) is put back as it was.
/// Add, update and switch are each one step under the Codex switch lock: whether Codex is taken
/// over is read under it, beside the database, the backup and the file; once the exit has begun
/// they are refused with nothing changed.
AppResult<bool> add_provider(takeover::ProxyService& service, app_config::Provider provider);
AppResult<bool> update_provider(takeover::ProxyService& service, std::optional<std::string> original_id,
                                app_config::Provider provider);
/// The warning list, or the error.
AppResult<std::vector<std::string>> switch_provider(takeover::ProxyService& service, std::string_view id);

/// The same steps for a caller that holds the switch lock (`held`, from `lock_codex_switch`): a
/// save made of several of them (a connection stored, then made current) runs as one step.
AppResult<bool> add_provider_locked(takeover::ProxyService& service, const takeover::SwitchGuard& held,
                                    app_config::Provider provider);
AppResult<bool> update_provider_locked(takeover::ProxyService& service, const takeover::SwitchGuard& held,
                                       std::optional<std::string> original_id, app_config::Provider provider);
AppResult<std::vector<std::string>> switch_provider_locked(takeover::ProxyService& service,
                                                           const takeover::SwitchGuard& held,
                                                           std::string_view id);
/// `switch_provider_locked` right after `update_provider_locked` stored the same provider. An
/// update of the current provider while Codex's file is taken over has rebuilt the backup and
/// the takeover form for it already: the switch then records it as current (the settings, the
/// database, the running server) without building both again from the same texts. Any other
/// case is the switch itself.
AppResult<std::vector<std::string>> switch_to_updated_provider_locked(takeover::ProxyService& service,
                                                                      const takeover::SwitchGuard& held,
                                                                      std::string_view id);

/// Whether Codex's live configuration counts as taken over (a backup row or markers).
bool live_taken_over(takeover::ProxyService& service);

/// The takeover's backup row as it is stored now (none: no backup), which the end of the
/// takeover writes into Codex.
AppResult<std::optional<std::string>> live_backup_text(takeover::ProxyService& service);
/// Stores the backup row given by `live_backup_text` again (none: removes the row), after a
/// change that was refused; a failure is logged.
void put_back_live_backup(takeover::ProxyService& service, const std::optional<std::string>& before);

}  // namespace larkspan::providers::catalog
