/*
 * Keeps three Codex policy values, the review model and two memory models, matched to the models
 * of two delegation roles. Applying and withdrawing work on a copy of the policy in the settings,
 * remember the state from before, and hand that state back when the write of Codex's runtime
 * fields fails. Both return no text on success as well as when there was nothing to do. The status
 * view compares the same keys and changes nothing.
 */
#include "auto_delegation/runtime_policy.hpp"

#include <spdlog/spdlog.h>

#include <array>
#include <utility>

#include "codex/runtime_policy/codex_runtime_policy.hpp"
#include "settings/accessors.hpp"
#include "settings/app_settings.hpp"
#include "settings/store.hpp"

namespace larkspan::auto_delegation {

namespace ad = proxy::delegation;
using ad::DelegationPlan;
using ad::DelegationRoleKind;

namespace {

struct PolicyKey {
  std::string_view key;
  DelegationRoleKind role;
};
// Both memory keys follow the writer, so an unusable writer leaves two keys alone. A key added
// here is applied, withdrawn and compared by the loops below, but a key for a further role also
// needs the early exits that test reviewer and writer by name.
constexpr std::array kPolicyKeys = {
    PolicyKey{"review_model", DelegationRoleKind::Reviewer},
    PolicyKey{"memories.extract_model", DelegationRoleKind::Writer},
    PolicyKey{"memories.consolidation_model", DelegationRoleKind::Writer},
};

bool role_usable(const DelegationPlan& plan, DelegationRoleKind role) {
  const auto* r = plan.find(role);
  return r != nullptr && r->usable;
}

// Ignores whether the role is usable, so a withdrawal can still match the value of a role that is
// no longer usable. A role missing from the plan gives an empty text.
std::string model_of(const DelegationPlan& plan, DelegationRoleKind role) {
  const auto* r = plan.find(role);
  return r ? r->model : std::string();
}

/// The stored policy and whether the settings hold one at all.
std::optional<settings::CodexRuntimePolicySettings> stored_policy() {
  return settings::get_app_settings().codex_runtime_policy;
}

// A failed rollback is only logged; the user gets the text of the write failure that led to it.
void put_back(const std::optional<settings::CodexRuntimePolicySettings>& before,
              std::string_view failure_log) {
  if (auto restored = settings::replace_codex_runtime_policy(before); !restored) {
    spdlog::warn("{}{}", failure_log, restored.error().display());
  }
}

}  // namespace

std::optional<std::string> apply_task_models(const DelegationPlan& plan, const RuntimeProvider& provider) {
  const bool reviewer = role_usable(plan, DelegationRoleKind::Reviewer);
  const bool writer = role_usable(plan, DelegationRoleKind::Writer);
  if (!reviewer && !writer) return std::nullopt;
  const auto before = stored_policy();
  auto policy = before.value_or(settings::CodexRuntimePolicySettings{});
  std::vector<std::string> setting;
  for (const auto& k : kPolicyKeys) {
    if (role_usable(plan, k.role)) setting.emplace_back(k.key);
  }
  // The check sees the stored enabled flag, so the view has to be taken before the flag is raised
  // below.
  const codex_runtime_policy::RuntimePolicySettings view{policy.enabled, policy.values};
  const auto stale =
      codex_runtime_policy::stale_policy_keys(view, setting, codex_runtime_policy::read_current_policy());
  // Turning management on would bring these old values into effect too, so this stops before
  // anything is changed.
  if (!stale.empty()) {
    return "尚未管理 Codex 任务设置。\n开启后会同时应用以下旧值：" +
           codex_runtime_policy::join_labels(stale) +
           "\n因此未同步审查和记忆模型。\n请到「Codex 设置 → "
           "任务设置」核对。\n开启「管理设置」后，再保存一次。";
  }
  policy.enabled = true;
  // With a usable reviewer and an unusable writer, only review_model changes and both memory keys
  // keep what they hold.
  for (const auto& k : kPolicyKeys) {
    if (role_usable(plan, k.role))
      policy.values[std::string(k.key)] = boost::json::value(model_of(plan, k.role));
  }
  if (auto stored = codex_runtime_policy::sanitize_policy(policy); !stored) {
    return "保存 Codex 任务设置失败。\n" + stored.error().display();
  }
  auto written = codex_config_write::save_runtime_fields(provider);
  if (written) return std::nullopt;
  put_back(before, "[AutoDelegation] 写入 Codex 配置失败后回滚运行策略也失败: ");
  return "写入 Codex 设置失败，任务设置未同步。\n" + written.error().display();
}

std::optional<std::string> withdraw_task_models(const DelegationPlan& plan, const RuntimeProvider& provider) {
  const auto before = stored_policy();
  if (!before) return std::nullopt;
  auto policy = *before;
  bool changed = false;
  for (const auto& k : kPolicyKeys) {
    auto it = policy.values.find(std::string(k.key));
    if (it == policy.values.end() || !it->second.is_string()) continue;
    // A value that differs from the role's model in this plan counts as someone else's choice and
    // stays: with the reviewer on "a", a review_model of "b" is kept.
    if (it->second.get_string() != model_of(plan, k.role)) continue;
    // The key stays in the map with a JSON null, which the string test above skips on a later
    // withdrawal.
    it->second = nullptr;
    changed = true;
  }
  if (!changed) return std::nullopt;
  if (auto stored = codex_runtime_policy::sanitize_policy(policy); !stored) {
    return "保存 Codex 任务设置失败。\n" + stored.error().display();
  }
  if (!policy.enabled) return std::nullopt;
  auto written = codex_config_write::save_runtime_fields(provider);
  if (written) return std::nullopt;
  put_back(before, "[AutoDelegation] 撤回运行策略失败后回滚也失败: ");
  return "无法写入 Codex 设置。\n审查和记忆模型尚未撤回。\n" + written.error().display();
}

DelegationRuntimePolicy runtime_policy_view(const settings::CodexRuntimePolicySettings& policy,
                                            const DelegationPlan& plan) {
  DelegationRuntimePolicy view;
  view.enabled = policy.enabled;
  for (const auto& k : kPolicyKeys) {
    if (auto it = policy.values.find(std::string(k.key)); it != policy.values.end()) view.values.insert(*it);
  }
  const bool reviewer = role_usable(plan, DelegationRoleKind::Reviewer);
  const bool writer = role_usable(plan, DelegationRoleKind::Writer);
  // Without a usable role there is nothing to compare, so the view is in step even when the policy
  // is off.
  if (!reviewer && !writer) {
    view.in_sync = true;
    return view;
  }
  if (!policy.enabled) return view;
  bool in_sync = true;
  for (const auto& k : kPolicyKeys) {
    if (!role_usable(plan, k.role)) continue;
    auto it = policy.values.find(std::string(k.key));
    // A missing key or a null left by a withdrawal counts as out of step.
    in_sync = in_sync && it != policy.values.end() && it->second.is_string() &&
              it->second.get_string() == model_of(plan, k.role);
  }
  view.in_sync = in_sync;
  return view;
}

}  // namespace larkspan::auto_delegation
