// Points Codex's review and memory models at the reviewer's and writer's models
// through the Codex runtime policy, takes them back when auto delegation is off,
// and tells whether the policy is in step with the roles. Called by the save and
// the status of auto delegation on the blocking pool. Never edits config.toml
// itself: the runtime-field writer does.
#pragma once

#include <boost/json/value.hpp>
#include <map>
#include <optional>
#include <string>

#include "base/support/record.hpp"
#include "codex/config_write/app_managed.hpp"
#include "proxy/model_routing/auto_delegation.hpp"
#include "settings/codex_pref_maps.hpp"

namespace larkspan::auto_delegation {

/// The runtime-policy view of the status.
struct DelegationRuntimePolicy {
  bool enabled = false;
  std::map<std::string, boost::json::value> values;
  bool in_sync = false;

  static constexpr auto schema() {
    using namespace record;
    using S = DelegationRuntimePolicy;
    return define("DelegationRuntimePolicy", field("enabled", &S::enabled), field("values", &S::values),
                  field("inSync", &S::in_sync));
  }
};

using RuntimeProvider = std::optional<codex_config_write::RuntimeProvider>;

/// Sets the review and memory models of the usable roles; a text for the user on failure.
std::optional<std::string> apply_task_models(const proxy::delegation::DelegationPlan& plan,
                                             const RuntimeProvider& provider);
/// Clears the values that still hold the roles' models; a text for the user on failure.
std::optional<std::string> withdraw_task_models(const proxy::delegation::DelegationPlan& plan,
                                                const RuntimeProvider& provider);
/// The view of a stored policy against a plan.
DelegationRuntimePolicy runtime_policy_view(const settings::CodexRuntimePolicySettings& policy,
                                            const proxy::delegation::DelegationPlan& plan);

}  // namespace larkspan::auto_delegation
