// AppSettings: the program's own preferences, kept in `settings.json` in the data
// folder. 46 members in the order they are written; 13 plain switches and
// `egressProxy` always written, every other member left out when absent.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/support/record.hpp"
#include "settings/codex_pref_maps.hpp"
#include "settings/feature_settings.hpp"
#include "settings/local_migrations.hpp"
#include "settings/model_routing_settings.hpp"
#include "settings/sync_settings.hpp"

namespace larkspan::settings {

// Holds the preferences as plain values and describes, in schema(), how each one maps to JSON.
// Text enters through parse_app_settings, which fills the record by that schema, and
// normalize_app_settings then tidies it in place; until then the strings are just as they were
// stored. An optional member keeps "never set" apart from a set value, while a plain member falls
// back to its initializer when its key is missing. The catalogue source and hosts are checked by
// functions of their own. A new member needs both a declaration and a schema entry.
struct AppSettings {
  bool show_in_tray = true;
  bool minimize_to_tray_on_close = true;
  bool use_app_window_controls = false;
  bool launch_on_startup = false;
  bool silent_startup = false;
  bool enable_local_proxy = false;
  // Three states: absent means no answer is stored, which is not the same as a stored false.
  std::optional<bool> proxy_confirmed;
  std::optional<bool> usage_confirmed;
  // Milliseconds, so 60000 is one minute; 32 bits reach about 49 days.
  std::optional<std::uint32_t> usage_dashboard_refresh_interval_ms;
  bool enable_failover_toggle = false;
  bool show_profile_switcher = true;
  bool preserve_codex_official_auth_on_switch = false;
  bool unify_codex_session_history = false;
  std::optional<bool> unify_codex_migrate_existing;
  std::optional<bool> failover_confirmed;
  std::optional<bool> first_run_notice_confirmed;
  std::optional<bool> common_config_confirmed;
  // The parser accepts any string here; only after normalize_app_settings is it a known code or
  // absent.
  std::optional<std::string> language;
  bool privacy_mode = false;
  bool sharing_auto_start = false;
  bool call_output_diagnostics = false;
  // Not optional, so a record without the key still has one: both routes off and an empty URL.
  EgressProxySettings egress_proxy;
  // Once normalized, this is either absent or a non-empty trimmed text, so readers need no
  // separate test for "".
  std::optional<std::string> codex_config_dir;
  std::optional<std::string> current_provider_codex;
  // Once normalized, a present record has a base URL, a username or a password, and its remote
  // root and profile are filled.
  std::optional<WebDavSyncSettings> webdav_sync;
  std::optional<S3SyncSettings> s3_sync;
  std::optional<CodexSessionSyncSettings> codex_session_sync;
  // Held as a raw JSON value, so its inner shape is not checked by this schema.
  std::optional<boost::json::value> webdav_backup;
  std::optional<std::uint32_t> backup_retain_count;
  // 64 bits wide because a 32-bit byte count would stop just below 4 GiB.
  std::optional<std::uint64_t> backup_max_total_bytes;
  std::optional<std::string> preferred_terminal;
  std::optional<LocalMigrations> local_migrations;
  std::optional<ImageGenSettings> image_gen;
  std::optional<WebSearchFallbackSettings> web_search_fallback;
  std::optional<SearchMcpSettings> search_mcp;
  // Absent is not the same as present with an empty map: the built-in preferences stand in only
  // for an absent group.
  std::optional<CodexDesktopPrefsSettings> codex_desktop_prefs;
  std::optional<CodexRuntimePolicySettings> codex_runtime_policy;
  std::optional<CodexFeatureFlagsSettings> codex_feature_flags;
  // normalize_app_settings leaves this alone; its refresh hours and mirror URL are put in range by
  // normalize_model_catalog_source.
  std::optional<ModelCatalogSourceSettings> model_catalog_source;
  std::optional<ModelRoutingSettings> model_routing;
  std::optional<BuiltinSkillsSettings> builtin_skills;
  std::optional<AutoDelegationSettings> auto_delegation;
  std::optional<QuorvelSettings> quorvel;
  std::optional<QuorvelOfficialSettings> quorvel_official;
  // Element 45, the last one the array form can hold; kArrayFormFields has to match this position.
  std::optional<OriginOverride> lk_dev_origin_override;
  // Stays after the array-form members. A field added before it would shift the count that
  // parse_app_settings uses to refuse long arrays.
  std::optional<CatalogHostsSettings> catalog_hosts;

  // Compares every member, nested records included, so an absent optional differs from a present
  // one holding defaults: no webSearchFallback is unequal to one with channel "relay".
  friend bool operator==(const AppSettings&, const AppSettings&) = default;

  static constexpr auto schema() {
    using namespace record;
    using S = AppSettings;
    // The order of this list is part of the stored format: array elements are matched by position,
    // with showInTray at index 0 and language at index 17. Moving an entry would make existing
    // arrays load into the wrong members, while the object form goes by key name.
    return define("AppSettings", field("showInTray", &S::show_in_tray),
                  field("minimizeToTrayOnClose", &S::minimize_to_tray_on_close),
                  field("useAppWindowControls", &S::use_app_window_controls),
                  field("launchOnStartup", &S::launch_on_startup), field("silentStartup", &S::silent_startup),
                  field("enableLocalProxy", &S::enable_local_proxy),
                  field("proxyConfirmed", &S::proxy_confirmed), field("usageConfirmed", &S::usage_confirmed),
                  field("usageDashboardRefreshIntervalMs", &S::usage_dashboard_refresh_interval_ms),
                  field("enableFailoverToggle", &S::enable_failover_toggle),
                  field("showProfileSwitcher", &S::show_profile_switcher),
                  field("preserveCodexOfficialAuthOnSwitch", &S::preserve_codex_official_auth_on_switch),
                  field("unifyCodexSessionHistory", &S::unify_codex_session_history),
                  field("unifyCodexMigrateExisting", &S::unify_codex_migrate_existing),
                  field("failoverConfirmed", &S::failover_confirmed),
                  field("firstRunNoticeConfirmed", &S::first_run_notice_confirmed),
                  field("commonConfigConfirmed", &S::common_config_confirmed),
                  field("language", &S::language), field("privacyMode", &S::privacy_mode),
                  field("sharingAutoStart", &S::sharing_auto_start),
                  field("callOutputDiagnostics", &S::call_output_diagnostics),
                  field("egressProxy", &S::egress_proxy), field("codexConfigDir", &S::codex_config_dir),
                  field("currentProviderCodex", &S::current_provider_codex),
                  field("webdavSync", &S::webdav_sync), field("s3Sync", &S::s3_sync),
                  field("codexSessionSync", &S::codex_session_sync), field("webdavBackup", &S::webdav_backup),
                  field("backupRetainCount", &S::backup_retain_count),
                  field("backupMaxTotalBytes", &S::backup_max_total_bytes),
                  field("preferredTerminal", &S::preferred_terminal),
                  field("localMigrations", &S::local_migrations), field("imageGen", &S::image_gen),
                  field("webSearchFallback", &S::web_search_fallback), field("searchMcp", &S::search_mcp),
                  field("codexDesktopPrefs", &S::codex_desktop_prefs),
                  field("codexRuntimePolicy", &S::codex_runtime_policy),
                  field("codexFeatureFlags", &S::codex_feature_flags),
                  field("modelCatalogSource", &S::model_catalog_source),
                  field("modelRouting", &S::model_routing), field("builtinSkills", &S::builtin_skills),
                  field("autoDelegation", &S::auto_delegation), field("quorvel", &S::quorvel),
                  field("quorvelOfficial", &S::quorvel_official),
                  field("lkDevOriginOverride", &S::lk_dev_origin_override),
                  field("catalogHosts", &S::catalog_hosts))
        .defaulted();
  }
};

/// Reads the whole text of `settings.json`: a complete record or one reader error
/// (with its position). No other effect.
record::ReadResult<AppSettings> parse_app_settings(std::string_view text);

/// Tidies a record in place (after every load, before every save): trims
/// `codexConfigDir`, keeps only a known `language`, trims the sync records and
/// drops empty ones, trims the session-sync texts. Idempotent; never fails.
void normalize_app_settings(AppSettings& settings);

}  // namespace larkspan::settings
