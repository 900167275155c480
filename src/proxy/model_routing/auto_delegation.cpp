#include "proxy/model_routing/auto_delegation.hpp"

#include <algorithm>

#include "base/support/text.hpp"
#include "proxy/model_routing/model_routing.hpp"
#include "proxy/model_routing/models_append.hpp"
#include "proxy/model_routing/official_readers.hpp"
#include "proxy/model_routing/view.hpp"

namespace larkspan::proxy::delegation {

namespace {

using namespace std::string_view_literals;

constexpr std::string_view kPlannerCandidates[] = {"gpt-6-astra"sv, "gpt-5.6-terra"sv, "gpt-5.6-sol"sv};
constexpr std::string_view kExplorerCandidates[] = {"glm-4.5-air"sv, "gpt-5.6-luna"sv, "gpt-5.6-sol"sv};
constexpr std::string_view kWorkerCandidates[] = {"gpt-5.6-terra"sv, "gpt-5.6-sol"sv, "gpt-6-astra"sv};
constexpr std::string_view kReviewerCandidates[] = {"gpt-6-astra"sv, "gpt-5.6-terra"sv, "gpt-5.6-sol"sv};
constexpr std::string_view kWriterCandidates[] = {"gpt-5.6-luna"sv, "glm-4.5-air"sv, "gpt-5.6-sol"sv};

constexpr std::string_view kLightEfforts[] = {"low"sv, "minimal"sv, "medium"sv, "none"sv};
constexpr std::string_view kWorkerEfforts[] = {"medium"sv, "high"sv, "low"sv, "none"sv};
constexpr std::string_view kReviewerEfforts[] = {"high"sv, "xhigh"sv, "medium"sv, "max"sv, "low"sv, "none"sv};

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::ascii_iequals(a, b);
}

std::optional<std::string> choose_effort(DelegationRoleKind role, const DelegationModel* entry) {
  if (entry == nullptr || entry->reasoning_levels.empty()) return std::nullopt;
  const auto& levels = entry->reasoning_levels;
  for (const auto wanted : effort_preference(role)) {
    if (std::find(levels.begin(), levels.end(), wanted) != levels.end()) return std::string(wanted);
  }
  return levels.front();
}

std::optional<std::string> trimmed_or_absent(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const auto t = text::trim(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::string_view role_name(DelegationRoleKind role) {
  for (const auto& s : kRoleSpellings) {
    if (s.value == role) return s.text;
  }
  return "explorer";
}

std::optional<DelegationRoleKind> role_from_name(std::string_view name) {
  for (const auto& s : kRoleSpellings) {
    if (s.text == name) return s.value;
  }
  return std::nullopt;
}

const DelegationRole* DelegationPlan::find(DelegationRoleKind role) const {
  for (const auto& r : roles) {
    if (r.role == role) return &r;
  }
  return nullptr;
}

std::span<const std::string_view> planner_candidates() { return kPlannerCandidates; }

std::span<const std::string_view> role_candidates(DelegationRoleKind role) {
  switch (role) {
    case DelegationRoleKind::Explorer:
      return kExplorerCandidates;
    case DelegationRoleKind::Worker:
      return kWorkerCandidates;
    case DelegationRoleKind::Reviewer:
      return kReviewerCandidates;
    case DelegationRoleKind::Writer:
      return kWriterCandidates;
  }
  return kExplorerCandidates;
}

std::span<const std::string_view> effort_preference(DelegationRoleKind role) {
  switch (role) {
    case DelegationRoleKind::Explorer:
    case DelegationRoleKind::Writer:
      return kLightEfforts;
    case DelegationRoleKind::Worker:
      return kWorkerEfforts;
    case DelegationRoleKind::Reviewer:
      return kReviewerEfforts;
  }
  return kLightEfforts;
}

const std::optional<std::string>& role_setting(const settings::AutoDelegationSettings& settings,
                                               DelegationRoleKind role) {
  switch (role) {
    case DelegationRoleKind::Explorer:
      return settings.explorer;
    case DelegationRoleKind::Worker:
      return settings.worker;
    case DelegationRoleKind::Reviewer:
      return settings.reviewer;
    case DelegationRoleKind::Writer:
      return settings.writer;
  }
  return settings.explorer;
}

std::optional<std::string>& role_setting(settings::AutoDelegationSettings& settings,
                                         DelegationRoleKind role) {
  const auto& constant = settings;
  return const_cast<std::optional<std::string>&>(role_setting(constant, role));
}

std::vector<DelegationModel> offered_models_from(const std::vector<OfficialSlug>& official,
                                                 const std::vector<settings::ModelEntry>& pool) {
  std::vector<DelegationModel> models;
  models.reserve(official.size() + pool.size());
  for (const auto& slug : official) {
    DelegationModel m;
    m.id = slug.slug;
    m.owned_by = "openai";
    m.official = true;
    m.exposed = true;
    m.reasoning_levels = slug.levels;
    models.push_back(std::move(m));
  }
  for (const auto& entry : pool) {
    if (model_routing::is_quorvel_model(entry.id) || entry.id == "quorvel-auto") continue;
    if (find_model(models, entry.id) != nullptr) continue;
    DelegationModel m;
    m.id = entry.id;
    m.display_name = entry.display_name;
    m.owned_by = entry.owned_by;
    m.exposed = entry.exposed;
    m.picker_hidden = entry.picker_hidden;
    m.reasoning_levels = model_routing::filter_reasoning_levels(entry);
    models.push_back(std::move(m));
  }
  return models;
}

std::vector<DelegationModel> models_for_provider(const app_config::Provider& provider) {
  const auto slugs = model_routing::official_slug_set(provider.id);
  std::vector<OfficialSlug> official;
  if (!slugs.empty()) {
    const auto levels = model_routing::official_reasoning_levels(provider.id);
    official.reserve(slugs.size());
    for (const auto& slug : slugs) {
      const auto found = levels.find(slug);
      official.push_back({slug, found == levels.end() ? std::vector<std::string>{} : found->second});
    }
  }
  return offered_models_from(official, model_routing::routed_models_for(provider.id));
}

OfferedModels available_models(database::Database& db) {
  OfferedModels offered;
  auto provider = model_routing::current_codex_provider(db);
  if (!provider || !provider->has_value()) return offered;
  offered.models = models_for_provider(**provider);
  offered.provider = std::move(**provider);
  return offered;
}

const DelegationModel* find_model(const std::vector<DelegationModel>& models, std::string_view id) {
  for (const auto& m : models) {
    if (same_ignoring_ascii_case(m.id, id)) return &m;
  }
  return nullptr;
}

std::string pick_model(const std::optional<std::string>& configured,
                       std::span<const std::string_view> candidates,
                       const std::vector<DelegationModel>& models) {
  if (configured) return *configured;
  for (const auto candidate : candidates) {
    const auto* entry = find_model(models, candidate);
    if (entry != nullptr && !entry->reasoning_levels.empty()) return std::string(candidate);
  }
  for (const auto candidate : candidates) {
    if (find_model(models, candidate) != nullptr) return std::string(candidate);
  }
  return candidates.empty() ? std::string() : std::string(candidates.front());
}

DelegationPlan role_models(const settings::AutoDelegationSettings& settings,
                           const std::vector<DelegationModel>& models) {
  DelegationPlan plan;
  plan.planner = pick_model(settings.planner, planner_candidates(), models);
  plan.roles.reserve(kRoles.size());
  for (const auto role : kRoles) {
    DelegationRole resolved;
    resolved.role = role;
    resolved.model = pick_model(role_setting(settings, role), role_candidates(role), models);
    const auto* entry = find_model(models, resolved.model);
    resolved.reasoning_effort = choose_effort(role, entry);
    resolved.official = entry != nullptr && entry->official;
    resolved.in_catalog = entry != nullptr && (entry->official || entry->exposed);
    resolved.usable = resolved.in_catalog && resolved.reasoning_effort.has_value();
    plan.roles.push_back(std::move(resolved));
  }
  return plan;
}

settings::AutoDelegationSettings normalize_settings(settings::AutoDelegationSettings settings) {
  settings.planner = trimmed_or_absent(settings.planner);
  for (const auto role : kRoles) {
    auto& field = role_setting(settings, role);
    field = trimmed_or_absent(field);
  }
  settings.picker.reset();
  return settings;
}

void store_role_models(settings::AutoDelegationSettings& settings, const DelegationPlan& plan) {
  for (const auto& role : plan.roles) {
    if (role.in_catalog) role_setting(settings, role.role) = role.model;
  }
}

std::vector<std::string> new_pool_models(const settings::AutoDelegationSettings& next,
                                         const settings::AutoDelegationSettings& previous,
                                         const std::vector<DelegationModel>& models) {
  std::vector<std::string> out;
  const auto plan = role_models(next, models);
  for (const auto& role : plan.roles) {
    const auto* entry = find_model(models, role.model);
    if (entry != nullptr && !entry->official) out.push_back(role.model);
  }
  for (const auto role : kRoles) {
    const auto& wanted = role_setting(next, role);
    if (!wanted) continue;
    const auto& before = role_setting(previous, role);
    const bool changed = !before || !same_ignoring_ascii_case(*before, *wanted);
    if (!changed) continue;
    const auto* entry = find_model(models, *wanted);
    if (entry == nullptr || !entry->official) out.push_back(*wanted);
  }
  return out;
}

}  // namespace larkspan::proxy::delegation
