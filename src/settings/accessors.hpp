// Getters and setters of the settings record. Getters copy one member under the
// read lock and apply their own fallbacks; every setter runs the update sequence
// of the store (clone, change, normalise, save, replace on success) and returns the
// save's error unchanged. None of them holds the lock while calling anything else.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/support/app_error.hpp"
#include "settings/app_settings.hpp"

namespace larkspan::settings {

// ---- getters -------------------------------------------------------------------

bool get_sharing_auto_start();
bool get_privacy_mode();
bool get_unify_codex_session_history();
bool get_call_output_diagnostics();
/// True only when `firstRunNoticeConfirmed` is present and true.
bool is_first_run_notice_confirmed();
/// Absent -> 10; a stored 0 -> 1.
std::uint32_t get_backup_retain_count();
/// Absent -> 2 GiB; below 64 MiB -> 64 MiB.
std::uint64_t get_backup_max_total_bytes();
/// Absent on a poisoned lock.
std::optional<std::string> get_current_provider_codex();
/// `codexConfigDir` with "~", "~/" and "~\" expanded against the profile folder;
/// absent on a poisoned lock.
std::optional<std::filesystem::path> get_codex_config_dir_override();

CodexSessionSyncSettings get_codex_session_sync();
CodexDesktopPrefsSettings get_codex_desktop_prefs();
CodexRuntimePolicySettings get_codex_runtime_policy();
CodexFeatureFlagsSettings get_codex_feature_flags();
WebSearchFallbackSettings get_web_search_fallback();
/// The stored image-generation settings, or the defaults ("personal", formats "auto").
ImageGenSettings load_image_gen_settings();
BuiltinSkillsSettings get_builtin_skills();
AutoDelegationSettings get_auto_delegation();
/// The stored source or its defaults, always normalised.
ModelCatalogSourceSettings get_model_catalog_source();
/// The stored hosts (defaults when unset), checked by `validate_catalog_hosts`: a
/// value edited by hand into something unusable gives that check's error.
AppResult<CatalogHostsSettings> get_catalog_hosts();

/// The session-sync record with a usable `deviceId`: a blank one is replaced by a
/// new random UUID, which is stored (a failed save is only logged).
CodexSessionSyncSettings persist_session_sync_device_id();

// ---- setters -------------------------------------------------------------------

AppResult<void> set_language(std::string language);
AppResult<void> set_first_run_notice_confirmed(std::optional<bool> confirmed);
AppResult<void> set_sharing_auto_start(bool enabled);
AppResult<void> set_privacy_mode(bool enabled);
AppResult<void> set_call_output_diagnostics(bool enabled);
/// Always stores true (the launch-at-login code calls it).
AppResult<void> set_launch_on_startup();
/// Stores the count unchanged and the byte limit raised to at least 64 MiB.
AppResult<void> set_backup_policy(std::uint32_t retain_count, std::uint64_t max_total_bytes);
AppResult<void> set_current_provider_codex(std::optional<std::string> provider_id);
AppResult<void> set_egress_proxy(EgressProxySettings egress);
AppResult<void> set_search_mcp(SearchMcpSettings search_mcp);
AppResult<void> set_web_search_fallback(WebSearchFallbackSettings fallback);
AppResult<void> set_model_catalog_source(ModelCatalogSourceSettings source);
/// Stores the hosts checked and normalised; an unusable value is refused and nothing is stored.
AppResult<void> set_catalog_hosts(CatalogHostsSettings hosts);
AppResult<void> set_image_gen(ImageGenSettings image_gen);
AppResult<void> set_codex_session_sync(CodexSessionSyncSettings session_sync);
AppResult<void> set_builtin_skills(BuiltinSkillsSettings builtin_skills);
AppResult<void> set_auto_delegation(std::optional<AutoDelegationSettings> auto_delegation);
AppResult<void> set_auto_delegation_value(AutoDelegationSettings auto_delegation);
AppResult<void> set_codex_desktop_prefs(CodexDesktopPrefsSettings prefs);
AppResult<void> replace_codex_desktop_prefs(std::optional<CodexDesktopPrefsSettings> prefs);
AppResult<void> set_codex_runtime_policy(CodexRuntimePolicySettings policy);
AppResult<void> replace_codex_runtime_policy(std::optional<CodexRuntimePolicySettings> policy);
AppResult<void> set_codex_feature_flags(CodexFeatureFlagsSettings flags);
AppResult<void> replace_codex_feature_flags(std::optional<CodexFeatureFlagsSettings> flags);
AppResult<void> set_quorvel(QuorvelSettings quorvel);
/// Absent clears the own-key connection.
AppResult<void> set_quorvel_official(std::optional<QuorvelOfficialSettings> official);
/// Absent clears the override.
AppResult<void> set_lk_dev_origin_override(std::optional<OriginOverride> origin_override);
/// Puts back what a failed connection provisioning changed: the two switches from
/// `snapshot`, and the routing entry of `connection_key` (restored, or removed).
AppResult<void> restore_provision_snapshot(const AppSettings& snapshot, std::string_view connection_key);

// ---- derived operations and command bodies -------------------------------------------

/// What `resolve_current_provider_codex` asks the database (kept apart so that the
/// settings layer does not depend on the database).
struct CodexProviderLookup {
  /// Whether a provider with this id exists for the app "codex".
  std::function<AppResult<bool>(const std::string& id)> exists;
  /// The database's current provider id for "codex".
  std::function<AppResult<std::optional<std::string>>()> current;
};

/// The current Codex provider id: the settings' id when the database still holds it
/// (a stale id is cleared, with a warning), else the database's current provider.
AppResult<std::optional<std::string>> resolve_current_provider_codex(const CodexProviderLookup& lookup);

/// `ui_language_set`: refuses anything but "en", "zh", "ja", "zh-TW" with
/// `InvalidInput` "unsupported language {language}"; stores it unless it is already
/// stored. Returns true when the language changed (the caller then relabels the
/// tray and the help menu).
AppResult<bool> set_ui_language(std::string_view language);

/// `first_run_notice_confirm`.
AppResult<void> confirm_first_run_notice();

}  // namespace larkspan::settings
