/*
 * Saves the three Codex settings records and carries each change over to config.toml. Each save
 * takes the switch lock, remembers the previous record, stores the new one and reads it back, then
 * edits config.toml according to whether the stored record is enabled. If that edit fails, the
 * previous record is put back, so the settings do not claim something the file lacks. The order
 * matters: the previous record must be read under the lock and before the store.
 */
#include "compat/managed_saves.hpp"

#include <spdlog/spdlog.h>

#include "codex/config/codex_config.hpp"
#include "codex/config_write/app_managed.hpp"
#include "codex/desktop_prefs/codex_desktop_prefs.hpp"
#include "codex/feature_flags/codex_feature_flags.hpp"
#include "codex/models/model_selection.hpp"
#include "codex/runtime_policy/codex_runtime_policy.hpp"
#include "settings/accessors.hpp"
#include "settings/store.hpp"

namespace larkspan::compat {

namespace {

constexpr std::string_view kWriteFailed = "写入 Codex 设置失败，设置未保存。\n";

// Gives a lock that owns nothing when no lock function was supplied. The caller must keep the
// result in a named variable until its save ends, or the mutex is released at once.
std::unique_lock<std::mutex> take(const SwitchLock& lock) {
  return lock ? lock() : std::unique_lock<std::mutex>();
}

/// Puts the previous record back after a failed write of config.toml; the failure text.
template <typename Restore>
std::string roll_back(const AppError& write_error, Restore restore) {
  // A failed restore is only logged; the caller still gets the original write error, which is the
  // cause.
  if (auto restored = restore(); !restored)
    spdlog::warn("写入 Codex 配置失败后回滚设置也失败: {}", restored.error().display());
  return std::string(kWriteFailed) + write_error.display();
}

}  // namespace

std::expected<settings::CodexDesktopPrefsSettings, std::string> save_desktop_prefs(
    const settings::CodexDesktopPrefsSettings& record, const SwitchLock& lock) {
  auto guard = take(lock);
  const auto previous = settings::get_app_settings().codex_desktop_prefs;
  if (auto saved = codex_desktop_prefs::save_prefs(record); !saved)
    return std::unexpected("保存 Codex 桌面端偏好失败。\n" + saved.error().display());
  // The stored record, not the argument, decides the next step and is the answer, so any
  // adjustment made while saving is respected.
  auto stored = settings::get_codex_desktop_prefs();
  // Switched-off preferences are stored without touching config.toml.
  if (stored.enabled) {
    if (auto written = codex_config_write::edit_config_with_retry(); !written)
      return std::unexpected(
          roll_back(written.error(), [&] { return settings::replace_codex_desktop_prefs(previous); }));
  }
  return stored;
}

std::expected<settings::CodexRuntimePolicySettings, std::string> save_runtime_policy(
    const settings::CodexRuntimePolicySettings& record, const SwitchLock& lock,
    const CurrentProvider& current_provider) {
  auto guard = take(lock);
  // Loaded before anything is stored, so a failed provider lookup returns with the settings
  // unchanged and needs no rollback. An empty function simply means no provider.
  std::optional<codex_config_write::RuntimeProvider> provider;
  if (current_provider) {
    auto loaded = current_provider();
    if (!loaded) return std::unexpected(loaded.error().display());
    provider = std::move(*loaded);
  }
  const auto previous = settings::get_app_settings().codex_runtime_policy;
  if (auto saved = codex_runtime_policy::sanitize_policy(record); !saved)
    return std::unexpected("保存 Codex 任务设置失败。\n" + saved.error().display());
  auto stored = settings::get_codex_runtime_policy();
  const auto as_policy = [](const settings::CodexRuntimePolicySettings& s) {
    return codex_runtime_policy::RuntimePolicySettings{s.enabled, s.values};
  };
  const auto stored_policy = as_policy(stored);
  // Applies only when "model" goes from managed to unmanaged. With no previous record, or when it
  // stays managed, the selection is kept.
  if (previous && codex_runtime_policy::is_key_managed(as_policy(*previous), "model") &&
      !codex_runtime_policy::is_key_managed(stored_policy, "model")) {
    codex_models::clear_model_selection();
  }
  AppResult<void> written;
  if (stored.enabled) {
    written = codex_config_write::save_runtime_fields(provider);
  } else {
    // Held in a local variable because the call below takes a pointer to it; null tells the callee
    // there was no earlier policy.
    const auto previous_policy = previous ? std::optional(as_policy(*previous)) : std::nullopt;
    written = codex_config_write::drop_forbidden_policy_values(
        codex_config::get_codex_config_dir(), stored_policy, previous_policy ? &*previous_policy : nullptr,
        codex_runtime_policy::load_managed_requirements());
  }
  // Both branches end here, so a failed edit restores the previous record whether the policy was
  // being switched on or off.
  if (!written)
    return std::unexpected(
        roll_back(written.error(), [&] { return settings::replace_codex_runtime_policy(previous); }));
  return stored;
}

std::expected<settings::CodexFeatureFlagsSettings, std::string> save_feature_flags(
    const settings::CodexFeatureFlagsSettings& record, const SwitchLock& lock) {
  auto guard = take(lock);
  const auto previous = settings::get_app_settings().codex_feature_flags;
  if (auto saved = codex_feature_flags::save_sanitized(record); !saved)
    return std::unexpected("保存 Codex 功能开关失败。\n" + saved.error().display());
  auto stored = settings::get_codex_feature_flags();
  AppResult<void> written;
  // Enabled flags go through the general config edit. Disabled ones take the other branch, which
  // needs the old and new maps plus the policy locks.
  if (stored.enabled) {
    written = codex_config_write::edit_config_with_retry();
  } else {
    const auto as_map = [](const settings::CodexFeatureFlagsSettings& s) {
      return codex_config_write::ManagedMap{s.enabled, s.values};
    };
    const auto previous_map = previous ? std::optional(as_map(*previous)) : std::nullopt;
    written = codex_config_write::drop_managed_feature_conflicts(
        codex_config::get_codex_config_dir(), as_map(stored), previous_map ? &*previous_map : nullptr,
        codex_feature_flags::read_policy_locks());
  }
  if (!written)
    return std::unexpected(
        roll_back(written.error(), [&] { return settings::replace_codex_feature_flags(previous); }));
  return stored;
}

}  // namespace larkspan::compat
