// Auto delegation's model choices: the models that may be chosen for the planner
// and the four sub-agent roles, and the rule that turns the stored settings into
// role assignments (model, effort, usable). Called by the auto-delegation feature,
// task routing and the memory health view. Never writes anything and never fails:
// a failed provider lookup is an empty offer list.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/support/record.hpp"
#include "settings/app_config/provider.hpp"
#include "settings/feature_settings.hpp"
#include "settings/model_routing_settings.hpp"

namespace larkspan::database {
class Database;
}

namespace larkspan::proxy::delegation {

/// The model id of the picker entry in Codex's model list.
inline constexpr std::string_view kPickerSlug = "auto-delegation";

enum class DelegationRoleKind : std::uint8_t { Explorer, Worker, Reviewer, Writer };
inline constexpr record::Spelling<DelegationRoleKind> kRoleSpellings[] = {
    {DelegationRoleKind::Explorer, "explorer"},
    {DelegationRoleKind::Worker, "worker"},
    {DelegationRoleKind::Reviewer, "reviewer"},
    {DelegationRoleKind::Writer, "writer"},
};
constexpr std::span<const record::Spelling<DelegationRoleKind>> record_spellings(DelegationRoleKind) {
  return kRoleSpellings;
}
/// Every list of roles uses this order.
inline constexpr std::array<DelegationRoleKind, 4> kRoles = {
    DelegationRoleKind::Explorer, DelegationRoleKind::Worker, DelegationRoleKind::Reviewer,
    DelegationRoleKind::Writer};

std::string_view role_name(DelegationRoleKind role);
/// Exactly one of the four role words (case-sensitive), else none.
std::optional<DelegationRoleKind> role_from_name(std::string_view name);

/// One model offered for choices.
struct DelegationModel {
  std::string id;
  std::optional<std::string> display_name;
  std::optional<std::string> owned_by;
  bool official = false;
  bool exposed = false;
  bool picker_hidden = false;
  std::vector<std::string> reasoning_levels;

  friend bool operator==(const DelegationModel&, const DelegationModel&) = default;

  static constexpr auto schema() {
    using namespace record;
    using S = DelegationModel;
    return define("DelegationModel", field("id", &S::id), field("displayName", &S::display_name).write_null(),
                  field("ownedBy", &S::owned_by).write_null(), field("official", &S::official),
                  field("exposed", &S::exposed), field("pickerHidden", &S::picker_hidden),
                  field("reasoningLevels", &S::reasoning_levels));
  }
};

/// One resolved role.
struct DelegationRole {
  DelegationRoleKind role = DelegationRoleKind::Explorer;
  std::string model;
  std::optional<std::string> reasoning_effort;
  bool official = false;
  bool in_catalog = false;
  bool usable = false;

  friend bool operator==(const DelegationRole&, const DelegationRole&) = default;

  static constexpr auto schema() {
    using namespace record;
    using S = DelegationRole;
    return define("DelegationRole", field("role", &S::role), field("model", &S::model),
                  field("reasoningEffort", &S::reasoning_effort).write_null(),
                  field("official", &S::official), field("inCatalog", &S::in_catalog),
                  field("usable", &S::usable));
  }
};

/// The planner and the four roles in role order.
struct DelegationPlan {
  std::string planner;
  std::vector<DelegationRole> roles;

  const DelegationRole* find(DelegationRoleKind role) const;
};

/// The current Codex provider (none when there is none) and the offered models.
struct OfferedModels {
  std::optional<app_config::Provider> provider;
  std::vector<DelegationModel> models;
};

/// The official catalogue of a connection: slugs in order with their levels.
struct OfficialSlug {
  std::string slug;
  std::vector<std::string> levels;
};

/// Blocking: the current Codex provider and the models offered on its connection.
OfferedModels available_models(database::Database& db);
/// The offer list of a provider's connection (reads the catalogue and the pool).
std::vector<DelegationModel> models_for_provider(const app_config::Provider& provider);
/// The offer list from the official catalogue and the routed pool (pure).
std::vector<DelegationModel> offered_models_from(const std::vector<OfficialSlug>& official,
                                                 const std::vector<settings::ModelEntry>& pool);

/// The first entry whose id equals the id under ASCII case folding.
const DelegationModel* find_model(const std::vector<DelegationModel>& models, std::string_view id);
/// The configured model, else the first candidate offered with levels, else offered, else the first.
std::string pick_model(const std::optional<std::string>& configured,
                       std::span<const std::string_view> candidates,
                       const std::vector<DelegationModel>& models);

std::span<const std::string_view> planner_candidates();
std::span<const std::string_view> role_candidates(DelegationRoleKind role);
std::span<const std::string_view> effort_preference(DelegationRoleKind role);

/// The settings field of a role.
const std::optional<std::string>& role_setting(const settings::AutoDelegationSettings& settings,
                                               DelegationRoleKind role);
std::optional<std::string>& role_setting(settings::AutoDelegationSettings& settings, DelegationRoleKind role);

DelegationPlan role_models(const settings::AutoDelegationSettings& settings,
                           const std::vector<DelegationModel>& models);
/// Trimmed model fields (blank becomes absent), no picker.
settings::AutoDelegationSettings normalize_settings(settings::AutoDelegationSettings settings);
/// Pins the model of every role that is in the catalogue; the planner field is never written.
void store_role_models(settings::AutoDelegationSettings& settings, const DelegationPlan& plan);
/// The model ids a save hands to the connection's pool (duplicates allowed).
std::vector<std::string> new_pool_models(const settings::AutoDelegationSettings& next,
                                         const settings::AutoDelegationSettings& previous,
                                         const std::vector<DelegationModel>& models);

}  // namespace larkspan::proxy::delegation
