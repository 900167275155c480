// The settings writes of the model-routing feature: each edits one connection's
// model list inside `modelRouting` in one update sequence and returns the save's
// error. Every write (a removal included) leaves an entry for its connection key.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/support/app_error.hpp"
#include "settings/model_routing_settings.hpp"

namespace larkspan::settings {

/// A new model entry as the model-routing feature builds one: with catalogue facts
/// (`capabilities`), source "modelsDev"; without, empty capabilities and "unknown".
ModelEntry new_routed_model(std::string id, bool exposed, ModelDialect upstream_dialect,
                            const std::optional<ModelCapabilities>& facts);

/// Computes a connection's new model list from its stored entry (the feature's merge rule).
using ModelListMerge = std::function<std::vector<ModelEntry>(const ConnectionModelRouting& stored)>;

/// `models` becomes `merge(stored entry)`, `fetchedAt` the given time.
AppResult<void> store_fetched_models(std::string_view key, const ModelListMerge& merge,
                                     std::string fetched_at);

/// Sets `exposed` of the first entry with the id; without one, `fresh` is appended.
AppResult<void> set_model_exposed(std::string_view key, std::string_view model_id, bool exposed,
                                  ModelEntry fresh);

/// Sets `pickerHidden` (hiding also exposes). `found` is set true when the id exists.
AppResult<void> set_model_picker_hidden(std::string_view key, std::string_view model_id, bool hidden,
                                        bool& found);

/// Replaces the entry with the same id (keeping the stored `serverDialect`, and the
/// stored `capabilitySource` when the capabilities are unchanged) or appends it.
AppResult<void> upsert_routed_model(std::string_view key, ModelEntry entry);

/// Removes every entry with the id.
AppResult<void> remove_routed_model(std::string_view key, std::string_view model_id);

/// Records a dialect learned from the upstream: ignored for "responses" and
/// "anthropic" models, switches "auto"/"chat" ones to "chat"; without an entry
/// with the id, `fresh` is appended with the learned dialect.
AppResult<void> record_learned_dialect(std::string_view key, std::string_view model_id,
                                       LearnedDialect learned, ModelEntry fresh);

/// Whether two capability records say the same (reasoning efforts compared as
/// trimmed, non-empty sets).
bool same_capabilities(const ModelCapabilities& a, const ModelCapabilities& b);

}  // namespace larkspan::settings
