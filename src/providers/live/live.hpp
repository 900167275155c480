// The common configuration snippet shared by all Codex providers and the write of a
// provider into Codex's live files outside a takeover. Called by the provider service and
// the proxy service. Snippet problems never stop a write: they are logged and the
// provider's own settings are used.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/support/app_error.hpp"
#include "base/toml_edit/toml_edit.hpp"
#include "codex/config_write/app_managed.hpp"
#include "codex/live/model_catalog.hpp"
#include "database/database.hpp"
#include "settings/app_config/provider.hpp"

namespace larkspan::providers::live {

/// Source wins; tables (and inline tables) merge recursively; nothing is removed.
void merge_toml_tables(toml_edit::Item& target, const toml_edit::Item& source);
/// Removes from the target what the source holds (see the rules in the .cpp).
void strip_toml_tables(toml_edit::Item& target, const toml_edit::Item& source);
bool toml_values_equal(const toml_edit::Item& a, const toml_edit::Item& b);

/// The snippet taken from a settings object's `config` (provider-specific keys removed).
AppResult<std::string> extract_common_config(const boost::json::value& settings);
/// Whether the provider uses the snippet.
bool provider_uses_common_config(const app_config::Provider& provider, std::string_view snippet);
/// The provider's settings with the snippet merged in.
AppResult<boost::json::value> apply_common_config(database::Database& db,
                                                  const app_config::Provider& provider);
/// The settings without the snippet.
AppResult<boost::json::value> strip_common_config(const boost::json::value& settings,
                                                  std::string_view snippet);
/// Before a provider is stored: the snippet removed from its settings (when it uses it).
AppResult<void> normalize_common_config_before_save(database::Database& db, app_config::Provider& provider);
/// The provider's settings rebuilt from Codex's live settings.
boost::json::value settings_from_live(database::Database& db, const app_config::Provider& provider,
                                      const boost::json::value& live_settings);
/// The live settings cleaned for storage.
boost::json::value backfill_provider_from_live(const app_config::Provider& provider,
                                               const boost::json::value& settings);
/// Stores a new snippet taken from the live settings when the provider enables it.
void sync_common_config(database::Database& db, const app_config::Provider& provider,
                        const boost::json::value& live_settings, std::vector<std::string>& warnings);

/// Writes the provider into Codex's live files outside a takeover.
AppResult<void> write_provider_to_live(database::Database& db, const app_config::Provider& provider);

/// The text that the provider's write into Codex's live files outside a takeover, with the MCP
/// projection that follows it, makes of `live_text`: what a save or switch outside a takeover
/// leaves, for the takeover's backup. `effective`: the provider's settings with the common
/// snippet laid over them (`apply_common_config`). The text is handed over: it goes once it has
/// been read, near the size limit megabytes beside the steps after it.
AppResult<std::string> provider_text_over(database::Database& db, const app_config::Provider& provider,
                                          const boost::json::value& effective, std::string live_text);

// ---- shared with the proxy service ---------------------------------------------------------

/// The current Codex provider id: the settings' id when the database holds it, else the
/// database's current provider.
AppResult<std::optional<std::string>> resolve_current_provider_id(database::Database& db);
/// The settings the app-managed tables are built from, read from the settings now, with the
/// workspace overlay in force and the Computer History pause.
codex_config_write::AppManagedSettings app_managed_settings();
/// The provider's upstream dialect as the catalogue build needs it.
codex_live::CatalogDialect provider_dialect(const app_config::Provider& provider);
/// The string member `key` of an object, or nothing.
std::optional<std::string> string_member(const boost::json::value& value, std::string_view key);
/// The same member where it stands in `value`, not copied (valid while `value` is).
std::optional<std::string_view> string_member_view(const boost::json::value& value, std::string_view key);
/// The ids of the MCP servers stored in the database.
AppResult<std::vector<std::string>> mcp_server_ids(database::Database& db);

}  // namespace larkspan::providers::live
