// Auto delegation's managed role files in Codex's agents folder, the clean-up of
// the managed block earlier versions put into AGENTS.md, and the delegation
// instructions the planner gets. Called by the auto-delegation commands on the
// blocking pool. Never overwrites or deletes a role file without the marker.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/support/app_error.hpp"
#include "base/support/record.hpp"
#include "proxy/model_routing/auto_delegation.hpp"
#include "settings/feature_settings.hpp"

namespace larkspan::auto_delegation {

using proxy::delegation::DelegationPlan;
using proxy::delegation::DelegationRole;
using proxy::delegation::DelegationRoleKind;

inline constexpr std::string_view kManagedMarker = "# larkspan:auto-delegation managed";
inline constexpr std::string_view kAgentsBlockBegin = "<!-- larkspan:auto-delegation:begin -->";
inline constexpr std::string_view kAgentsBlockEnd = "<!-- larkspan:auto-delegation:end -->";

/// The state of one role file, as the status shows it.
struct DelegationRoleFile {
  DelegationRoleKind role = DelegationRoleKind::Explorer;
  std::string path;
  bool present = false;
  bool managed = false;
  bool outdated = false;

  static constexpr auto schema() {
    using namespace record;
    using S = DelegationRoleFile;
    return define("DelegationRoleFile", field("role", &S::role), field("path", &S::path),
                  field("present", &S::present), field("managed", &S::managed),
                  field("outdated", &S::outdated));
  }
};

/// `<codex home>/agents/larkspan`.
std::filesystem::path roles_dir();
/// `<roles dir>/<role>.toml`.
std::filesystem::path role_file_path(DelegationRoleKind role);
/// The text, after leading whitespace, begins with the managed marker.
bool is_managed_text(std::string_view text);
/// The managed role file of one resolved role (deterministic).
std::string render_role_file(const DelegationRole& role);
/// The four role file states in role order.
std::vector<DelegationRoleFile> role_file_states(const DelegationPlan& plan);
/// The picker a save stores: none when the settings are off.
std::optional<settings::DelegationPicker> picker_instructions(
    const settings::AutoDelegationSettings& settings, const DelegationPlan& plan);
/// Brings the role files and AGENTS.md in line with the settings; undoes its own
/// role-file changes when a later write fails.
AppResult<void> write_managed_block(const settings::AutoDelegationSettings& settings,
                                    const DelegationPlan& plan);

}  // namespace larkspan::auto_delegation
