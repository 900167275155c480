// The status record of auto delegation and the save that carries new settings
// out (model pool, stored settings, role files, Codex runtime policy). Called by
// the two auto-delegation commands on the blocking pool; the save runs under the
// provider-switch lock its command holds.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "auto_delegation/role_files.hpp"
#include "auto_delegation/runtime_policy.hpp"
#include "base/support/app_error.hpp"
#include "base/support/record.hpp"
#include "proxy/model_routing/auto_delegation.hpp"

namespace larkspan::database {
class Database;
}

namespace larkspan::auto_delegation {

using proxy::delegation::DelegationModel;

struct AutoDelegationStatus {
  settings::AutoDelegationSettings settings;
  std::string planner;
  std::vector<DelegationRole> roles;
  std::string roles_dir;
  std::vector<DelegationRoleFile> role_files;
  std::string picker_slug;
  bool picker_outdated = false;
  std::vector<std::string> conflicts;
  std::vector<DelegationModel> available_models;
  bool routable = false;
  DelegationRuntimePolicy runtime_policy;
  std::optional<std::string> warning;

  static constexpr auto schema() {
    using namespace record;
    using S = AutoDelegationStatus;
    return define("AutoDelegationStatus", field("settings", &S::settings), field("planner", &S::planner),
                  field("roles", &S::roles), field("rolesDir", &S::roles_dir),
                  field("roleFiles", &S::role_files), field("pickerSlug", &S::picker_slug),
                  field("pickerOutdated", &S::picker_outdated), field("conflicts", &S::conflicts),
                  field("availableModels", &S::available_models), field("routable", &S::routable),
                  field("runtimePolicy", &S::runtime_policy), field("warning", &S::warning).write_null());
  }
};

/// Adds models to the current connection's pool as sub-agent-only models (logs its own failures).
using PoolAdder =
    std::function<void(database::Database&, const std::vector<std::string>&, bool route_active)>;

/// Agent definitions outside the roles folder that use a role name, sorted.
std::vector<std::string> conflicting_agents();
AutoDelegationStatus build_status(database::Database& db, bool route_active,
                                  std::optional<std::string> warning);
/// The save steps; the error text is what the user sees.
std::expected<AutoDelegationStatus, std::string> save(database::Database& db,
                                                      const settings::AutoDelegationSettings& given,
                                                      bool route_active, const PoolAdder& add_to_pool);

}  // namespace larkspan::auto_delegation
