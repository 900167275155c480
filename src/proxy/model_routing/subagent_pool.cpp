/*
 * Brings each distinct id into the current connection's pool as a sub-agent-only model, by adding
 * an entry or by marking the one already there. The connection is resolved once before the loop,
 * and failures are logged per id without stopping the rest.
 */
#include "proxy/model_routing/subagent_pool.hpp"

#include <spdlog/spdlog.h>

#include "base/support/text.hpp"
#include "proxy/model_routing/model_routing.hpp"
#include "proxy/model_routing/official_readers.hpp"
#include "proxy/model_routing/view.hpp"
#include "settings/model_routing_writes.hpp"

namespace larkspan::proxy::builtin_skills {

namespace mr = model_routing;

void race_models(database::Database& db, const std::vector<std::string>& ids, bool) {
  auto provider = mr::require_model_list_connection(db);
  std::vector<std::string> seen;
  for (const auto& raw : ids) {
    const std::string id(text::trim(raw));
    // Ids are compared after trimming and without regard to case, so " GPT-X" and "gpt-x" count as
    // one and the first spelling is used.
    if (id.empty() || mr::contains_ignore_case(id, seen)) continue;
    seen.push_back(id);
    // Checked inside the loop so that the log names each model that could not be added.
    if (!provider) {
      spdlog::warn("[BuiltinSkills] 参赛模型 {} 加入模型池失败: {}", id, provider.error().display());
      continue;
    }
    if (mr::contains_ignore_case(id, models_catalog::official_slug_set(provider->id))) continue;
    if (!mr::find_routed_model(provider->id, id)) {
      settings::ModelEntry entry;
      entry.id = id;
      entry.exposed = true;
      entry.picker_hidden = true;
      if (auto added = settings::upsert_routed_model(provider->id, std::move(entry)); !added) {
        spdlog::warn("[BuiltinSkills] 参赛模型 {} 加入模型池失败: {}", id, added.error().display());
      }
      continue;
    }
    bool found = false;
    if (auto marked = settings::set_model_picker_hidden(provider->id, id, true, found); !marked) {
      spdlog::warn("[BuiltinSkills] 参赛模型 {} 设为仅子代理失败: {}", id, marked.error().display());
    }
  }
}

}  // namespace larkspan::proxy::builtin_skills
