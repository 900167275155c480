// Writing a Codex provider's configuration into Codex's live files (config.toml and the
// model catalogue) through the guarded writer, and reducing a provider's settings to the
// form in which they may be stored (no credential kept in more than one place). Runs on
// the blocking pool; never keeps anything it cannot prove free of credentials.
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

namespace larkspan::codex_live {

/// Puts the provider's configuration into the live files, keeping everything of the
/// live config.toml that does not belong to a provider. `settings` gives "modelCatalog";
/// `auth` is the settings' "auth" (null when absent); `provider_text` is its "config"
/// when that is a string; `app_settings` are the app-managed tables' settings. Errors: the first failing
/// step's; a write conflict among them.
AppResult<void> write_live_provider_config(const boost::json::value& settings,
                                           std::optional<std::string_view> category,
                                           const boost::json::value& auth,
                                           std::optional<std::string_view> provider_text,
                                           CatalogDialect dialect,
                                           const std::vector<std::string>& managed_mcp_ids,
                                           const codex_config_write::AppManagedSettings& app_settings);

/// The text and catalogue `write_live_provider_config` writes over the given live text (the
/// same steps, nothing written). `LiveText::IsTheFile`: `live` is the live file as the caller read
/// it, which the app-managed step reads its tables from instead of reading the file again.
enum class LiveText { Given, IsTheFile };
AppResult<CatalogBuild> provider_config_over(
    std::string_view live, const boost::json::value& settings, std::optional<std::string_view> category,
    const boost::json::value& auth, std::optional<std::string_view> provider_text, CatalogDialect dialect,
    const std::vector<std::string>& managed_mcp_ids,
    const codex_config_write::AppManagedSettings& app_settings, const TemplateSource& codex_template,
    LiveText live_text = LiveText::Given);
/// The same over a live text the caller hands over (`LiveText::Given`): it goes once the merge has
/// read it, where near the size limit it would be megabytes beside the steps after it.
AppResult<CatalogBuild> provider_config_over_given(
    std::string live, const boost::json::value& settings, std::optional<std::string_view> category,
    const boost::json::value& auth, std::optional<std::string_view> provider_text, CatalogDialect dialect,
    const std::vector<std::string>& managed_mcp_ids,
    const codex_config_write::AppManagedSettings& app_settings, const TemplateSource& codex_template);
/// The Codex template for the settings' model declarations, resolved now (it may run the Codex
/// CLI, so before any write lock is taken); a source that fails when none was needed.
TemplateSource resolved_template_for(const boost::json::value& settings, CatalogDialect dialect);

/// The live text without the program's MCP servers (`mcp_servers.<managed id>` carrying the
/// marker, and `mcp.servers`); byte for byte the same when nothing was removed. A table of a
/// managed id without the marker is the user's and stays.
AppResult<std::string> remove_managed_mcp_servers(std::string_view text,
                                                  const std::vector<std::string>& managed_mcp_ids);

/// The settings reduced to "modelCatalog" and "config" with at most one bearer token
/// (third-party categories) or none. Never fails.
boost::json::value sanitize_provider_settings(const boost::json::value& settings,
                                              std::optional<std::string_view> category);

/// For category "official" with the unified session history on: the unified session
/// route injected into "config". The settings are unchanged on error.
AppResult<void> apply_unified_route_to_settings(boost::json::value& settings,
                                                std::optional<std::string_view> category);

/// True when `part` is contained in `whole`: tables (and inline tables) key by key,
/// plain values by equality.
bool toml_contains(const toml_edit::Item& whole, const toml_edit::Item& part);

/// The config text with every bearer-token assignment line removed, when each such
/// line can be recognised; nothing when one cannot (the caller then keeps nothing).
std::optional<std::string> strip_bearer_token_lines(std::string_view text);

}  // namespace larkspan::codex_live
