// The three saves that change config.toml (desktop preferences, runtime policy, feature flags):
// under the provider-switch lock, check and store the settings record, rewrite config.toml
// through the guarded writer, and put the previous record back when the write fails. Blocking:
// run them on the blocking pool.
#pragma once

#include <expected>
#include <functional>
#include <mutex>
#include <string>

#include "base/support/app_error.hpp"
#include "codex/config_write/app_managed.hpp"
#include "settings/codex_pref_maps.hpp"

namespace larkspan::compat {

/// Takes the provider-switch lock for the length of a save (empty: no lock, in tests).
using SwitchLock = std::function<std::unique_lock<std::mutex>()>;
/// Loads the provider current for Codex, or none (empty: none, in tests).
using CurrentProvider = std::function<AppResult<std::optional<codex_config_write::RuntimeProvider>>()>;

std::expected<settings::CodexDesktopPrefsSettings, std::string> save_desktop_prefs(
    const settings::CodexDesktopPrefsSettings& record, const SwitchLock& lock);
std::expected<settings::CodexRuntimePolicySettings, std::string> save_runtime_policy(
    const settings::CodexRuntimePolicySettings& record, const SwitchLock& lock,
    const CurrentProvider& current_provider = {});
std::expected<settings::CodexFeatureFlagsSettings, std::string> save_feature_flags(
    const settings::CodexFeatureFlagsSettings& record, const SwitchLock& lock);

}  // namespace larkspan::compat
