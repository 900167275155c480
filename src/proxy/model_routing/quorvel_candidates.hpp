// The judge's view of a connection's models: which ids count as Quorvel judge
// models, the execution models it may route among (from the auto-delegation
// roles, else the built-in preference order filtered by what the connection
// offers), and whether a judge is available. Read-only; called by the
// catalogue append step.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "settings/feature_settings.hpp"
#include "settings/model_routing_settings.hpp"

namespace larkspan::proxy::quorvel {

/// The candidate ids for the connection, in preference order.
std::vector<std::string> routing_candidates(std::string_view connection_id);
/// The same from given settings and pool (pure).
std::vector<std::string> routing_candidates_from(const settings::AutoDelegationSettings& delegation,
                                                 const std::vector<settings::ModelEntry>& pool);
/// The Quorvel section of the settings, its defaults when absent.
settings::QuorvelSettings current_settings();
/// Whether a judge transport serves the connection. This build has none.
bool is_available(std::string_view connection_id);

}  // namespace larkspan::proxy::quorvel
