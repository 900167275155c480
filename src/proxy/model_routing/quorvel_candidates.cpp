#include "proxy/model_routing/quorvel_candidates.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "proxy/model_routing/model_routing.hpp"
#include "settings/accessors.hpp"
#include "settings/store.hpp"

namespace larkspan::proxy::quorvel {

std::vector<std::string> routing_candidates_from(const settings::AutoDelegationSettings& delegation,
                                                 const std::vector<settings::ModelEntry>& pool) {
  static constexpr std::array<std::string_view, 4> kPreference = {"gpt-5.6-luna", "gpt-5.6-terra", "gpt-5.6-sol",
                                                                  "gpt-6-astra"};
  std::vector<std::string> offered;
  for (const auto& entry : pool) {
    if (entry.exposed && !model_routing::is_quorvel_model(entry.id)) offered.push_back(entry.id);
  }
  auto is_offered = [&](std::string_view id) { return std::find(offered.begin(), offered.end(), id) != offered.end(); };
  std::vector<std::string> gathered;
  for (const auto* role : {&delegation.explorer, &delegation.worker, &delegation.planner}) {
    if (*role && is_offered(**role)) gathered.push_back(**role);
  }
  const std::set<std::string> distinct(gathered.begin(), gathered.end());
  if (distinct.size() >= 2) return gathered;
  std::vector<std::string> fallback;
  for (auto id : kPreference) {
    if (is_offered(id)) fallback.emplace_back(id);
  }
  return fallback.empty() ? gathered : fallback;
}

std::vector<std::string> routing_candidates(std::string_view connection_id) {
  return routing_candidates_from(settings::get_auto_delegation(), model_routing::routed_models_for(connection_id));
}

settings::QuorvelSettings current_settings() {
  settings::QuorvelSettings out;
  settings::read_app_settings([&](const settings::AppSettings& s) {
    if (s.quorvel) out = *s.quorvel;
  });
  return out;
}

bool is_available(std::string_view) { return false; }

}  // namespace larkspan::proxy::quorvel
