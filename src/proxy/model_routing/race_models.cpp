/*
 * Walks the given models and writes to the current provider's pool those that are neither official
 * nor exposed there yet. Each model is one separate upsert, so a failure is logged and the loop
 * goes on to the next.
 */
#include "proxy/model_routing/race_models.hpp"

#include <spdlog/spdlog.h>

#include <set>

#include "base/support/text.hpp"
#include "proxy/model_routing/model_routing.hpp"
#include "proxy/model_routing/official_readers.hpp"
#include "proxy/model_routing/view.hpp"
#include "settings/model_routing_writes.hpp"

namespace larkspan::proxy::model_routing {

void race_models(database::Database& db, const std::vector<std::string>& models, bool route_active) {
  static_cast<void>(route_active);  // the pool is stored the same way whether or not Codex routes here
  auto provider = current_codex_provider(db);
  // A failed lookup and the absence of a current provider both end here without a log line.
  if (!provider || !*provider) return;
  const std::string key = (*provider)->id;
  const auto official = model_routing::official_slug_set(key);
  std::set<std::string> seen;
  for (const auto& model : models) {
    // Repeats are matched by exact spelling, while the official check below ignores case.
    if (!seen.insert(model).second) continue;
    if (contains_ignore_case(model, official)) continue;
    if (auto entry = find_routed_model(key, model)) {
      if (entry->exposed) continue;
      // Starts from the pooled entry, so its other fields go into the upsert unchanged.
      settings::ModelEntry fresh = *entry;
      fresh.exposed = true;
      fresh.picker_hidden = true;
      if (auto saved = settings::upsert_routed_model(key, std::move(fresh)); !saved) {
        spdlog::warn("[BuiltinSkills] 参赛模型 {} 设为仅子代理失败: {}", model, saved.error().display());
      }
      continue;
    }
    settings::ModelEntry added;
    added.id = model;
    added.exposed = true;
    added.picker_hidden = true;
    if (auto saved = settings::upsert_routed_model(key, std::move(added)); !saved) {
      spdlog::warn("[BuiltinSkills] 参赛模型 {} 加入模型池失败: {}", model, saved.error().display());
    }
  }
}

}  // namespace larkspan::proxy::model_routing
