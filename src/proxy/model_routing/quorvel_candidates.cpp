#include "proxy/model_routing/quorvel_candidates.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <set>

#include "proxy/model_routing/model_routing.hpp"
#include "settings/accessors.hpp"
#include "settings/store.hpp"

namespace larkspan::proxy::quorvel {

namespace {

constexpr std::array<std::string_view, 4> kPreference = {"gpt-5.6-luna", "gpt-5.6-terra", "gpt-5.6-sol",
                                                         "gpt-6-astra"};

using AvailabilityTest = std::function<bool(const app_config::Provider&)>;

/// The plugged-in availability test; copied out under the lock, called outside it.
struct AvailabilitySlot {
  std::mutex mutex;
  std::shared_ptr<const AvailabilityTest> test;
};

AvailabilitySlot& availability_slot() {
  static AvailabilitySlot slot;
  return slot;
}

bool contains(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

bool is_eligible_execution_model(const settings::ModelEntry& entry) {
  const std::string_view id = entry.id;
  if (model_routing::is_quorvel_model(id) || id == "quorvel-auto" || id == "auto-delegation") return false;
  const auto tool_call = entry.capabilities.tool_call;
  if (tool_call == false) return false;
  const bool plain_gpt = id.starts_with("gpt-") && id.find("image") == std::string_view::npos &&
                         id.find("audio") == std::string_view::npos &&
                         id.find("realtime") == std::string_view::npos;
  return plain_gpt || (entry.exposed && tool_call == true);
}

std::vector<std::string> routing_candidates_from(const settings::AutoDelegationSettings& delegation,
                                                 const std::vector<settings::ModelEntry>& pool) {
  std::vector<std::string> eligible;
  for (const auto& entry : pool) {
    if (is_eligible_execution_model(entry)) eligible.push_back(entry.id);
  }
  std::vector<std::string> roles;
  for (const auto* role : {&delegation.explorer, &delegation.worker, &delegation.planner}) {
    if (*role && contains(eligible, **role)) roles.push_back(**role);
  }
  std::vector<std::string> list;
  if (std::set<std::string>(roles.begin(), roles.end()).size() >= 2) {
    list = roles;
  } else {
    for (auto slug : kPreference) {
      if (contains(eligible, slug)) list.emplace_back(slug);
    }
    if (list.empty()) list = roles;
    if (delegation.planner && contains(roles, *delegation.planner)) {
      const std::string planner = *delegation.planner;
      std::erase(list, planner);
      list.push_back(planner);
    }
  }
  // Each model keeps the place of its last occurrence.
  std::vector<std::string> out;
  for (auto& id : list) {
    std::erase(out, id);
    out.push_back(std::move(id));
  }
  if (out.size() > kMaxCandidates) out.resize(kMaxCandidates);
  return out;
}

std::vector<std::string> routing_candidates(std::string_view connection_id) {
  return routing_candidates_from(settings::get_auto_delegation(),
                                 model_routing::routed_models_for(connection_id));
}

settings::QuorvelSettings current_settings() {
  settings::QuorvelSettings out;
  settings::read_app_settings([&](const settings::AppSettings& s) {
    if (s.quorvel) out = *s.quorvel;
  });
  return out;
}

bool is_available(const app_config::Provider& provider) {
  std::shared_ptr<const AvailabilityTest> test;
  {
    auto& slot = availability_slot();
    std::lock_guard lock(slot.mutex);
    test = slot.test;
  }
  return test && *test && (*test)(provider);
}

void set_availability_test(std::function<bool(const app_config::Provider&)> test) {
  auto shared = test ? std::make_shared<const AvailabilityTest>(std::move(test)) : nullptr;
  auto& slot = availability_slot();
  std::lock_guard lock(slot.mutex);
  slot.test = std::move(shared);
}

}  // namespace larkspan::proxy::quorvel
