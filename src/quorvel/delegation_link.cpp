/*
 * Fills a table of callables that forward to the proxy's delegation code and convert its results
 * into this namespace's types. The callables capture nothing, so the table can be copied or kept
 * freely, and the database is passed in with each call that needs it.
 */
#include "quorvel/delegation_link.hpp"

#include "proxy/model_routing/auto_delegation.hpp"
#include "proxy/model_routing/delegation_requests.hpp"
#include "settings/accessors.hpp"

namespace larkspan::quorvel {

namespace ad = proxy::delegation;

DelegationServices delegation_services() {
  DelegationServices services;
  services.resolve_picker_model = [](std::string_view model) -> std::optional<PickerResolution> {
    auto resolved = ad::resolve_picker_model(model);
    if (!resolved) return std::nullopt;
    return PickerResolution{std::move(resolved->model), std::move(resolved->instructions)};
  };
  // The result is dropped, so callers can't learn from this call whether the body was changed.
  services.inject_delegation_instructions = [](boost::json::value& body, std::string_view instructions) {
    (void)ad::inject_delegation_instructions(body, instructions);
  };
  services.request_role = &ad::request_role;
  // Settings and models are read at each call, so later changes apply without rebuilding the
  // table. Unusable roles stay in the list, and callers must check the flag.
  services.role_plan = [](database::Database& db) {
    const auto offered = ad::available_models(db);
    const auto plan = ad::role_models(settings::get_auto_delegation(), offered.models);
    std::vector<RolePlanEntry> entries;
    entries.reserve(plan.roles.size());
    for (const auto& role : plan.roles) entries.push_back(RolePlanEntry{role.role, role.model, role.usable});
    return entries;
  };
  services.delegation_models = [](database::Database& db) {
    std::vector<std::pair<std::string, std::vector<std::string>>> models;
    // The reference has to stay non-const, or the moves below would turn into copies.
    for (auto& model : ad::available_models(db).models) {
      models.emplace_back(std::move(model.id), std::move(model.reasoning_levels));
    }
    return models;
  };
  return services;
}

}  // namespace larkspan::quorvel
