// Adds models to the current connection's model pool as sub-agent-only models
// (exposed to Codex, hidden from its model picker). Called by the auto-delegation
// save on the blocking pool; logs its own failures and never fails its caller.
#pragma once

#include <string>
#include <vector>

namespace larkspan::database {
class Database;
}

namespace larkspan::proxy::builtin_skills {

/// Each given model that is not an official catalogue model joins the pool as a
/// sub-agent-only model, or is marked so when pooled already; repeats are skipped.
void race_models(database::Database& db, const std::vector<std::string>& ids, bool route_active);

}  // namespace larkspan::proxy::builtin_skills
