// Putting models that Codex cannot reach yet into the current connection's model
// pool as sub-agent-only models (exposed, hidden from the picker). Used by the
// built-in model-race skill and auto delegation. Never fails: problems are logged.
#pragma once

#include <string>
#include <vector>

#include "database/database.hpp"

namespace larkspan::proxy::model_routing {

/// Official models (any letter case) and exposed pool entries are left alone; a
/// hidden pool entry is exposed sub-agent-only; a model not in the pool is added so.
/// Repeats are skipped. Blocking: run on the blocking pool.
void race_models(database::Database& db, const std::vector<std::string>& models, bool route_active);

}  // namespace larkspan::proxy::model_routing
