// The tables the program manages in config.toml whenever it replaces the file's text: history
// provider entries, [desktop] and [features] carried from the live file with the user's
// overlays, the Computer History pause, the runtime policy and the privacy analytics switch.
// The settings are passed in by the caller (the settings getters own them).
#pragma once

#include <boost/json/value.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "codex/desktop_prefs/codex_desktop_prefs.hpp"
#include "codex/runtime_policy/codex_runtime_policy.hpp"

namespace larkspan::codex_config_write {

/// An enabled flag and a map of keys to JSON values (desktop preferences, feature flags).
struct ManagedMap {
  bool enabled = false;
  std::map<std::string, boost::json::value> values;
};

/// The workspace's Codex overlay, when the workspace applies one (laid over the user's own
/// runtime policy whether or not that is on; each change it makes is recorded in the ledger).
struct WorkspaceOverlay {
  std::optional<std::int64_t> code_font_size;
  std::map<std::string, boost::json::value> runtime_policy;
};

/// What the app-managed tables are built from, read from the settings by the caller.
struct AppManagedSettings {
  ManagedMap desktop_prefs;
  ManagedMap feature_flags;
  codex_runtime_policy::RuntimePolicySettings runtime_policy;
  bool privacy_mode = false;
  bool chronicle_paused = false;
  std::optional<WorkspaceOverlay> overlay;
  /// Feature values fixed by Codex's managed requirement files.
  std::map<std::string, bool> managed_feature_values;
  /// Whether the overlay's changes go into the workspace's policy ledger (a write of the file);
  /// a text laid over only on the way to one records nothing.
  bool record_overlay = true;
};

/// Whether the Computer History guard holds a pause that every written config.toml keeps
/// (set once at start-up by the guard; none: never).
void set_chronicle_pause_probe(std::function<bool()> probe);

/// The workspace overlay in force now (none: the workspace lays nothing over config.toml);
/// set once at start-up by the workspace feature.
void set_workspace_overlay_probe(std::function<std::optional<WorkspaceOverlay>()> probe);

/// True when the runtime-policy step has values to lay down: the user's enabled policy or
/// the workspace overlay's.
bool runtime_policy_layer_active(const AppManagedSettings& settings);

/// The app-managed settings as the settings store holds them now, with the guard's pause,
/// the feature locks of the managed requirements files and the workspace overlay.
AppManagedSettings app_managed_settings_from_store();

/// Applies the app-managed tables with the settings stored now.
std::string apply_app_settings_to_config(std::string text);
/// Applies the app-managed tables to the text about to be written; never fails (each failing
/// step is logged and skipped). The live text is read from the default Codex home. The text is
/// taken, not copied: near the size limit a copy of it is megabytes beside it.
std::string apply_app_settings_to_config(std::string text, const AppManagedSettings& settings);
/// The text with the workspace overlay in force now laid over it alone, as every write of the
/// program lays it there, recording nothing in the ledger: the user's file as it stands outside
/// a takeover. The text itself when no overlay is in force.
std::string lay_workspace_overlay(std::string_view text);
/// Where the [desktop] and [features] tables come from: the live file (its own tables carried
/// into the text), or the text itself (it holds the live file's changes already).
enum class LiveTables { Carry, AsInText };
/// The same over the live text the caller read (or its failure to read it).
std::string apply_app_settings_to_config_over(std::string text, const AppManagedSettings& settings,
                                              const AppResult<std::string_view>& live,
                                              LiveTables live_tables = LiveTables::Carry);

/// The per-value check of a carried table: set the checked value, remove the key, or skip.
using CarryCheck =
    std::function<codex_desktop_prefs::CarryAction(const std::string& key, const boost::json::value& value)>;

/// Copies a top-level table (table or inline table) from the live text into the text about
/// to be written, then applies the values (none or empty: none) through the check, in key
/// order. Fails when the text does not parse ("解析待写入的 config.toml 失败: ...") or the
/// table cannot be created; a live text that does not parse is passed over with a warning.
AppResult<std::string> carry_table(std::string_view table, std::string_view text, std::string_view live_text,
                                   const std::map<std::string, boost::json::value>* values,
                                   const CarryCheck& check);

/// Re-applies the app-managed tables to the default Codex home with the settings stored now.
AppResult<void> edit_config_with_retry();
/// Re-applies the app-managed tables to the live config.toml (retrying on conflicts).
AppResult<void> edit_config_with_retry(const std::filesystem::path& codex_home,
                                       const AppManagedSettings& settings);
/// Removes runtime-policy values of the live file that the managed requirements forbid.
AppResult<void> drop_forbidden_policy_values(const std::filesystem::path& codex_home,
                                             const codex_runtime_policy::RuntimePolicySettings& stored,
                                             const codex_runtime_policy::RuntimePolicySettings* given,
                                             const codex_runtime_policy::ManagedRequirements& requirements);
/// The provider dialects that decide the program's web-search switch.
enum class ProviderDialect { Responses, ChatCompletions, AnthropicMessages };

/// Refreshes the program's web-search switch for a provider (its config.toml text and
/// dialect; none: no provider), then re-applies the app-managed tables.
AppResult<void> reapply_app_settings_for_provider(const std::filesystem::path& codex_home,
                                                  const std::optional<std::string>& provider_config,
                                                  ProviderDialect dialect,
                                                  const AppManagedSettings& settings);
/// The provider current for Codex, as the runtime-field rewrite needs it: its config.toml text
/// (absent when the provider carries none) and its dialect.
struct RuntimeProvider {
  std::optional<std::string> config;
  ProviderDialect dialect = ProviderDialect::Responses;
};
/// Rewrites the runtime fields of the default Codex home for the provider current for Codex
/// (none: only the managed tables again) with the managed settings stored now, runtime policy
/// included; fails when config.toml does not exist.
AppResult<void> save_runtime_fields(const std::optional<RuntimeProvider>& provider = std::nullopt);
/// Removes feature flags of the live file that contradict Codex's managed feature values.
AppResult<void> drop_managed_feature_conflicts(const std::filesystem::path& codex_home,
                                               const ManagedMap& stored, const ManagedMap* given,
                                               const std::map<std::string, bool>& managed_values);

}  // namespace larkspan::codex_config_write
