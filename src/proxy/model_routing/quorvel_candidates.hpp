// The judge's view of a connection's models: which pool entries are execution
// models it may route among (from the auto-delegation roles, else the built-in
// preference order filtered by what the connection offers), and whether a judge
// is available, as the judge feature answers through the hook start-up plugs in.
// Read-only; called by the catalogue append step, the /models route and the judge.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/app_config/provider.hpp"
#include "settings/feature_settings.hpp"
#include "settings/model_routing_settings.hpp"

namespace larkspan::proxy::quorvel {

/// At most this many candidates.
inline constexpr std::size_t kMaxCandidates = 8;

/// A pool entry the judge may route to: not a judge id, "quorvel-auto" or
/// "auto-delegation"; tool calls not known to fail; a "gpt-" id without "image",
/// "audio" or "realtime", or an exposed entry whose tool calls are known to work.
bool is_eligible_execution_model(const settings::ModelEntry& entry);

/// The candidate ids for the connection, in preference order (simple tasks first).
std::vector<std::string> routing_candidates(std::string_view connection_id);
/// The same from given settings and pool (pure).
std::vector<std::string> routing_candidates_from(const settings::AutoDelegationSettings& delegation,
                                                 const std::vector<settings::ModelEntry>& pool);
/// The Quorvel section of the settings, its defaults when absent.
settings::QuorvelSettings current_settings();

/// Whether the judge can be used on the provider's connection now. False until
/// the judge feature plugs in its answer.
bool is_available(const app_config::Provider& provider);
/// Plugs in the judge feature's availability test (start-up; tests reset it with an empty one).
void set_availability_test(std::function<bool(const app_config::Provider&)> test);

}  // namespace larkspan::proxy::quorvel
