/*
 * Edits the model lists through callbacks given to update_app_settings, which runs them on a clone
 * of the settings under the write lock, then normalises and saves, and replaces the settings in
 * memory only after a successful save. Callbacks finish before the call returns, so they can
 * capture arguments by reference. They must not call back into the settings store, whose lock
 * their thread already holds.
 */
#include "settings/model_routing_writes.hpp"

#include <set>

#include "base/support/text.hpp"
#include "settings/store.hpp"

namespace larkspan::settings {

namespace {

/// The common first step: the connection entry of `key`, created when missing.
ConnectionModelRouting& entry_for(AppSettings& s, std::string_view key) {
  // Calling emplace() on a filled optional would discard the stored connections, hence the test.
  if (!s.model_routing) s.model_routing.emplace();
  return s.model_routing->connections[std::string(key)];
}

// The pointer goes into entry.models and may dangle once the vector changes size, so callers
// append only when it is null.
ModelEntry* find_model(ConnectionModelRouting& entry, std::string_view id) {
  for (auto& m : entry.models) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

std::set<std::string> effort_set(const std::vector<std::string>& efforts) {
  std::set<std::string> out;
  for (const auto& e : efforts) {
    const auto t = text::trim(e);
    if (!t.empty()) out.emplace(t);
  }
  return out;
}

}  // namespace

ModelEntry new_routed_model(std::string id, bool exposed, ModelDialect upstream_dialect,
                            const std::optional<ModelCapabilities>& facts) {
  ModelEntry m;
  m.id = std::move(id);
  m.exposed = exposed;
  m.upstream_dialect = upstream_dialect;
  if (facts) {
    m.capabilities = *facts;
    m.capability_source = CapabilitySource::ModelsDev;
  }
  return m;
}

// Order, padding and repeats of efforts are ignored: {"low", "high "} equals {"high", "low", ""}.
// An unknown flag still differs from a false one.
bool same_capabilities(const ModelCapabilities& a, const ModelCapabilities& b) {
  return a.context_window == b.context_window && a.max_output_tokens == b.max_output_tokens &&
         a.reasoning == b.reasoning && a.image_input == b.image_input && a.tool_call == b.tool_call &&
         effort_set(a.reasoning_efforts) == effort_set(b.reasoning_efforts);
}

AppResult<void> store_fetched_models(std::string_view key, const ModelListMerge& merge,
                                     std::string fetched_at) {
  return update_app_settings([&](AppSettings& s) {
    auto& entry = entry_for(s, key);
    // The merge sees the old models and the old fetched_at. If it throws, the update fails and the
    // store is marked poisoned.
    entry.models = merge(entry);
    entry.fetched_at = fetched_at;
  });
}

AppResult<void> set_model_exposed(std::string_view key, std::string_view model_id, bool exposed,
                                  ModelEntry fresh) {
  return update_app_settings([&](AppSettings& s) {
    auto& entry = entry_for(s, key);
    if (auto* m = find_model(entry, model_id)) {
      m->exposed = exposed;
    } else {
      // The entry goes in as given; model_id and exposed are not copied into it, so the caller
      // sets both beforehand.
      entry.models.push_back(fresh);
    }
  });
}

AppResult<void> set_model_picker_hidden(std::string_view key, std::string_view model_id, bool hidden,
                                        bool& found) {
  return update_app_settings([&](AppSettings& s) {
    auto& entry = entry_for(s, key);
    if (auto* m = find_model(entry, model_id)) {
      // Never set to false here, so the caller initialises it; it can be true even when the save
      // then fails.
      found = true;
      m->picker_hidden = hidden;
      if (hidden) m->exposed = true;
    }
  });
}

AppResult<void> upsert_routed_model(std::string_view key, ModelEntry entry_in) {
  return update_app_settings([&](AppSettings& s) {
    auto& entry = entry_for(s, key);
    ModelEntry updated = entry_in;
    if (auto* m = find_model(entry, updated.id)) {
      // Compared before *m is overwritten: unchanged capabilities stored as ModelsDev stay
      // ModelsDev even if the incoming entry says Manual.
      if (same_capabilities(m->capabilities, updated.capabilities))
        updated.capability_source = m->capability_source;
      updated.server_dialect = m->server_dialect;
      *m = std::move(updated);
    } else {
      updated.server_dialect.reset();
      entry.models.push_back(std::move(updated));
    }
  });
}

AppResult<void> remove_routed_model(std::string_view key, std::string_view model_id) {
  return update_app_settings([&](AppSettings& s) {
    auto& entry = entry_for(s, key);
    std::erase_if(entry.models, [&](const ModelEntry& m) { return m.id == model_id; });
  });
}

AppResult<void> record_learned_dialect(std::string_view key, std::string_view model_id,
                                       LearnedDialect learned, ModelEntry fresh) {
  return update_app_settings([&](AppSettings& s) {
    auto& entry = entry_for(s, key);
    if (auto* m = find_model(entry, model_id)) {
      // The return leaves only the callback; the update still normalises and saves.
      if (m->upstream_dialect == ModelDialect::Responses || m->upstream_dialect == ModelDialect::Anthropic)
        return;
      m->upstream_dialect = ModelDialect::Chat;
      m->dialect_learned = learned;
      return;
    }
    // Unlike the branch above, this one leaves upstream_dialect as the caller set it.
    fresh.dialect_learned = learned;
    entry.models.push_back(fresh);
  });
}

}  // namespace larkspan::settings
