// Appended models of the /models catalogue: the connection's exposed pool
// models, the auto-delegation planner entry and the Quorvel entry are added to
// the official catalogue as complete Codex model-info entries (built from an
// official template, checked against the model-info schema), with an entity
// tag that changes whenever the appended part does. Called by the /models
// route and by the Responses route for its "x-models-etag". Keeps no state;
// a failed check appends nothing.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/app_config/provider.hpp"
#include "settings/feature_settings.hpp"
#include "settings/model_routing_settings.hpp"

namespace larkspan::proxy::model_routing {

struct AppendedCatalogue {
  std::vector<std::string> slugs;
  boost::json::object catalogue;
  std::string etag;
};

std::optional<AppendedCatalogue> append_models(const boost::json::value& official,
                                               const std::optional<std::string>& upstream_tag,
                                               const app_config::Provider& provider,
                                               const std::vector<settings::ModelEntry>& pool);

/// The picker of the auto-delegation settings when they are on and name one.
std::optional<settings::DelegationPicker> delegation_picker();

boost::json::value build_model_info(const boost::json::value& template_entry,
                                    const settings::ModelEntry& entry, std::string_view provider_name,
                                    std::int64_t priority);

/// The effort names Codex is offered for an entry.
std::vector<std::string> filter_reasoning_levels(const settings::ModelEntry& entry);

/// The tag of the combined catalogue (FNV-1a over the appended part, after the upstream tag).
std::string catalogue_tag(const std::optional<std::string>& upstream_tag, std::string_view provider_name,
                          const std::vector<settings::ModelEntry>& appended,
                          const std::optional<settings::DelegationPicker>& picker);

}  // namespace larkspan::proxy::model_routing
