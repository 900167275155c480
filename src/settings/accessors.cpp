/*
 * Reads and changes single members of the application settings on top of the settings store.
 * Getters copy a member out and put a default or a limit in place of an absent or too small value;
 * setters hand a small change to update_app_settings and return its error to the caller. A few
 * functions combine both: they read first and write only when the stored value calls for it. Some
 * checks sit on the reading side and some on the writing side, so look at both before changing how
 * a member is stored.
 */
#include "settings/accessors.hpp"

#include <spdlog/spdlog.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "base/config/paths.hpp"
#include "base/support/text.hpp"
#include "settings/store.hpp"

namespace larkspan::settings {

namespace {

// Used when the settings hold no backup policy: 10 backups and 2 GiB in total. The total has a
// floor of 64 MiB.
constexpr std::uint32_t kDefaultRetainCount = 10;
constexpr std::uint64_t kDefaultMaxTotalBytes = 2'147'483'648ULL;
constexpr std::uint64_t kMinTotalBytes = 67'108'864ULL;

/// One member, copied under the read lock.
template <typename Fn>
auto read_member(Fn&& fn) {
  using R = std::invoke_result_t<Fn, const AppSettings&>;
  // The result is built first and assigned inside the callback, so its type must be default
  // constructible. The callers' lambdas return values, which leaves no reference into the settings
  // once the read ends.
  R out{};
  read_app_settings([&](const AppSettings& s) { out = fn(s); });
  return out;
}

// The value's type is deduced apart from the member's, so anything assignable to the member will
// do, such as a plain bool. Passing an empty optional clears an optional member.
template <typename T, typename Member>
AppResult<void> store_member(Member AppSettings::*member, T value) {
  return update_app_settings([&](AppSettings& s) { s.*member = std::move(value); });
}

}  // namespace

bool get_sharing_auto_start() {
  return read_member([](const AppSettings& s) { return s.sharing_auto_start; });
}
bool get_privacy_mode() {
  return read_member([](const AppSettings& s) { return s.privacy_mode; });
}
bool get_unify_codex_session_history() {
  return read_member([](const AppSettings& s) { return s.unify_codex_session_history; });
}
bool get_call_output_diagnostics() {
  return read_member([](const AppSettings& s) { return s.call_output_diagnostics; });
}
bool is_first_run_notice_confirmed() {
  return read_member([](const AppSettings& s) { return s.first_run_notice_confirmed.value_or(false); });
}

// Absent gives 10, a stored 0 gives 1, and other values come back as they are. set_backup_policy
// stores the count unchanged, so the lift from 0 to 1 happens here.
std::uint32_t get_backup_retain_count() {
  return read_member([](const AppSettings& s) -> std::uint32_t {
    if (!s.backup_retain_count) return kDefaultRetainCount;
    return *s.backup_retain_count == 0 ? 1 : *s.backup_retain_count;
  });
}

std::uint64_t get_backup_max_total_bytes() {
  return read_member([](const AppSettings& s) -> std::uint64_t {
    if (!s.backup_max_total_bytes) return kDefaultMaxTotalBytes;
    // The floor is applied on reading as well as in set_backup_policy, so a smaller number already
    // in the settings is still raised.
    return std::max(*s.backup_max_total_bytes, kMinTotalBytes);
  });
}

std::optional<std::string> get_current_provider_codex() {
  std::optional<std::string> out;
  read_app_settings([&](const AppSettings& s) { out = s.current_provider_codex; }, true);
  return out;
}

std::optional<std::filesystem::path> get_codex_config_dir_override() {
  std::optional<std::string> raw;
  read_app_settings([&](const AppSettings& s) { raw = s.codex_config_dir; }, true);
  if (!raw) return std::nullopt;
  const std::string& v = *raw;
  const bool bare = v == "~";
  // Just "~", "~/..." and "~\..." refer to the profile folder; "~name" is kept as a literal path.
  const bool prefixed = v.size() >= 2 && v[0] == '~' && (v[1] == '/' || v[1] == '\\');
  if (bare || prefixed) {
    if (auto profile = config::get_profile_dir()) {
      // Dropping two characters removes the separator too, so "~/x" joins as "x"; a leading "/"
      // would make the join discard the profile folder. Without a profile folder the text is used
      // as written.
      return bare ? *profile : *profile / v.substr(2);
    }
  }
  return std::filesystem::path(v);
}

CodexSessionSyncSettings get_codex_session_sync() {
  return get_app_settings().codex_session_sync.value_or(CodexSessionSyncSettings{});
}
CodexDesktopPrefsSettings get_codex_desktop_prefs() {
  auto s = get_app_settings();
  // An absent record comes from default_codex_desktop_prefs(), not from a default-constructed
  // value as in the neighbouring getters. The settings are a local copy, so moving out of them
  // leaves the store untouched.
  return s.codex_desktop_prefs ? std::move(*s.codex_desktop_prefs) : default_codex_desktop_prefs();
}
CodexRuntimePolicySettings get_codex_runtime_policy() {
  return get_app_settings().codex_runtime_policy.value_or(CodexRuntimePolicySettings{});
}
CodexFeatureFlagsSettings get_codex_feature_flags() {
  return get_app_settings().codex_feature_flags.value_or(CodexFeatureFlagsSettings{});
}
WebSearchFallbackSettings get_web_search_fallback() {
  return get_app_settings().web_search_fallback.value_or(WebSearchFallbackSettings{});
}
BuiltinSkillsSettings get_builtin_skills() {
  return get_app_settings().builtin_skills.value_or(BuiltinSkillsSettings{});
}
AutoDelegationSettings get_auto_delegation() {
  return get_app_settings().auto_delegation.value_or(AutoDelegationSettings{});
}
ModelCatalogSourceSettings get_model_catalog_source() {
  // Normalizing happens on reading; set_model_catalog_source stores the record as given, so read
  // it through this getter.
  return normalize_model_catalog_source(
      get_app_settings().model_catalog_source.value_or(ModelCatalogSourceSettings{}));
}

AppResult<CatalogHostsSettings> get_catalog_hosts() {
  std::optional<CatalogHostsSettings> stored;
  read_app_settings([&](const AppSettings& s) { stored = s.catalog_hosts; });
  // Stored hosts are validated again on each read, so this getter can fail even though
  // set_catalog_hosts refuses bad input.
  return validate_catalog_hosts(stored.value_or(CatalogHostsSettings{}));
}

CodexSessionSyncSettings persist_session_sync_device_id() {
  auto record = get_codex_session_sync();
  // An id of blanks counts as missing, matching resolve_sync_root, which trims it. An existing id
  // is kept and nothing is written.
  if (!text::trim(record.device_id).empty()) return record;
  record.device_id = boost::uuids::to_string(boost::uuids::random_generator()());
  // A failed save is only logged: the record returned still carries the new id, so the sync pass
  // that asked for it can go on.
  if (auto saved = set_codex_session_sync(record); !saved) {
    spdlog::warn("持久化 Codex 会话同步 device_id 失败: {}", saved.error().display());
  }
  return record;
}

AppResult<void> set_language(std::string language) {
  return store_member(&AppSettings::language, std::optional<std::string>(std::move(language)));
}
AppResult<void> set_first_run_notice_confirmed(std::optional<bool> confirmed) {
  return store_member(&AppSettings::first_run_notice_confirmed, confirmed);
}
AppResult<void> set_sharing_auto_start(bool enabled) {
  return store_member(&AppSettings::sharing_auto_start, enabled);
}
AppResult<void> set_privacy_mode(bool enabled) { return store_member(&AppSettings::privacy_mode, enabled); }
AppResult<void> set_call_output_diagnostics(bool enabled) {
  return store_member(&AppSettings::call_output_diagnostics, enabled);
}
// Takes no argument because it can only switch the member on; restore_provision_snapshot puts an
// earlier value back.
AppResult<void> set_launch_on_startup() { return store_member(&AppSettings::launch_on_startup, true); }

AppResult<void> set_backup_policy(std::uint32_t retain_count, std::uint64_t max_total_bytes) {
  // Both limits change in one update. A total of 1,000,000 bytes is stored as 67,108,864, while
  // the count is stored as given, even 0.
  return update_app_settings([&](AppSettings& s) {
    s.backup_retain_count = retain_count;
    s.backup_max_total_bytes = std::max(max_total_bytes, kMinTotalBytes);
  });
}

AppResult<void> set_current_provider_codex(std::optional<std::string> provider_id) {
  return store_member(&AppSettings::current_provider_codex, std::move(provider_id));
}
AppResult<void> set_egress_proxy(EgressProxySettings egress) {
  return store_member(&AppSettings::egress_proxy, std::move(egress));
}
AppResult<void> set_search_mcp(SearchMcpSettings search_mcp) {
  return store_member(&AppSettings::search_mcp, std::optional(search_mcp));
}
AppResult<void> set_web_search_fallback(WebSearchFallbackSettings fallback) {
  return store_member(&AppSettings::web_search_fallback, std::optional(std::move(fallback)));
}
AppResult<void> set_model_catalog_source(ModelCatalogSourceSettings source) {
  return store_member(&AppSettings::model_catalog_source, std::optional(std::move(source)));
}
AppResult<void> set_catalog_hosts(CatalogHostsSettings hosts) {
  // Validation comes before the write, so refused hosts leave the settings alone. What gets stored
  // is the validator's result, not the caller's input.
  auto checked = validate_catalog_hosts(std::move(hosts));
  if (!checked) return std::unexpected(std::move(checked.error()));
  return store_member(&AppSettings::catalog_hosts, std::optional(std::move(*checked)));
}
ImageGenSettings load_image_gen_settings() {
  return get_app_settings().image_gen.value_or(ImageGenSettings{});
}

AppResult<void> set_image_gen(ImageGenSettings image_gen) {
  return store_member(&AppSettings::image_gen, std::optional(std::move(image_gen)));
}
AppResult<void> set_codex_session_sync(CodexSessionSyncSettings session_sync) {
  return store_member(&AppSettings::codex_session_sync, std::optional(std::move(session_sync)));
}
AppResult<void> set_builtin_skills(BuiltinSkillsSettings builtin_skills) {
  return store_member(&AppSettings::builtin_skills, std::optional(std::move(builtin_skills)));
}
// An empty optional removes the stored record, after which get_auto_delegation returns the
// defaults. The replace_ functions below work the same way for their members.
AppResult<void> set_auto_delegation(std::optional<AutoDelegationSettings> auto_delegation) {
  return store_member(&AppSettings::auto_delegation, std::move(auto_delegation));
}
AppResult<void> set_auto_delegation_value(AutoDelegationSettings auto_delegation) {
  return set_auto_delegation(std::move(auto_delegation));
}
AppResult<void> set_codex_desktop_prefs(CodexDesktopPrefsSettings prefs) {
  return replace_codex_desktop_prefs(std::move(prefs));
}
AppResult<void> replace_codex_desktop_prefs(std::optional<CodexDesktopPrefsSettings> prefs) {
  return store_member(&AppSettings::codex_desktop_prefs, std::move(prefs));
}
AppResult<void> set_codex_runtime_policy(CodexRuntimePolicySettings policy) {
  return replace_codex_runtime_policy(std::move(policy));
}
AppResult<void> replace_codex_runtime_policy(std::optional<CodexRuntimePolicySettings> policy) {
  return store_member(&AppSettings::codex_runtime_policy, std::move(policy));
}
AppResult<void> set_codex_feature_flags(CodexFeatureFlagsSettings flags) {
  return replace_codex_feature_flags(std::move(flags));
}
AppResult<void> replace_codex_feature_flags(std::optional<CodexFeatureFlagsSettings> flags) {
  return store_member(&AppSettings::codex_feature_flags, std::move(flags));
}
AppResult<void> set_quorvel(QuorvelSettings quorvel) {
  return store_member(&AppSettings::quorvel, std::optional(quorvel));
}
AppResult<void> set_quorvel_official(std::optional<QuorvelOfficialSettings> official) {
  return store_member(&AppSettings::quorvel_official, std::move(official));
}
AppResult<void> set_lk_dev_origin_override(std::optional<OriginOverride> origin_override) {
  return store_member(&AppSettings::lk_dev_origin_override, std::move(origin_override));
}

// Puts back two flags and the model routing of one connection. Other members, and the routing of
// other connections, keep their present values, so changes made there since the snapshot survive.
AppResult<void> restore_provision_snapshot(const AppSettings& snapshot, std::string_view connection_key) {
  return update_app_settings([&](AppSettings& s) {
    s.preserve_codex_official_auth_on_switch = snapshot.preserve_codex_official_auth_on_switch;
    s.launch_on_startup = snapshot.launch_on_startup;
    const std::string key(connection_key);
    // Points into the snapshot, not into the settings being changed; null means the snapshot had
    // no routing for this key.
    const ConnectionModelRouting* saved = nullptr;
    if (snapshot.model_routing) {
      if (auto it = snapshot.model_routing->connections.find(key);
          it != snapshot.model_routing->connections.end()) {
        saved = &it->second;
      }
    }
    if (saved) {
      if (!s.model_routing) s.model_routing.emplace();
      s.model_routing->connections.insert_or_assign(key, *saved);
    } else if (s.model_routing) {
      // The connection had no routing at snapshot time, so its entry goes. With entries "k" and
      // "m", restoring "k" leaves "m"; with "k" alone, the whole routing member returns to absent
      // rather than staying as an empty map.
      s.model_routing->connections.erase(key);
      if (s.model_routing->connections.empty()) s.model_routing.reset();
    }
  });
}

AppResult<std::optional<std::string>> resolve_current_provider_codex(const CodexProviderLookup& lookup) {
  if (auto id = get_current_provider_codex()) {
    auto exists = lookup.exists(*id);
    // A failed lookup is returned as an error and not read as "does not exist"; otherwise a
    // database failure would clear a valid choice.
    if (!exists) return fail(exists.error());
    if (*exists) return id;
    spdlog::warn("本地 settings 中的供应商 {} (codex) 在数据库中不存在，将清理并 fallback 到数据库", *id);
    (void)set_current_provider_codex(std::nullopt);
  }
  // Reached when no provider is stored or the stored one is gone. The outcome of the clearing
  // write is ignored, so the database's answer is returned even if that write failed.
  return lookup.current();
}

AppResult<bool> set_ui_language(std::string_view language) {
  // The match is exact and case-sensitive: "zh-TW" passes, "zh-tw" is refused.
  if (language != "en" && language != "zh" && language != "ja" && language != "zh-TW") {
    return fail(AppError::invalid_input("unsupported language " + std::string(language)));
  }
  // An unset language counts as different, so a first choice is written even if it equals what the
  // interface already shows. The result is true when a new value was stored and false when nothing
  // had to change.
  const bool same = read_member([&](const AppSettings& s) { return s.language && *s.language == language; });
  if (same) return false;
  if (auto saved = set_language(std::string(language)); !saved) return fail(saved.error());
  return true;
}

AppResult<void> confirm_first_run_notice() { return set_first_run_notice_confirmed(true); }

}  // namespace larkspan::settings
