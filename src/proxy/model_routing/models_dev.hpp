// Model facts from the public model catalogue: the local copy of its JSON
// document (download at most once a day, file cache models-dev-cache.json,
// in-memory copy), the ModelEntry derived from it for a model id, and the
// image-input rules of model lists. Called by the model-routing commands and
// view, the pricing sync and the forwarder's image handling. File and network
// work never runs under a lock; failures give no catalogue, never an error.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/model_routing_settings.hpp"

namespace larkspan::proxy::model_routing {

/// A loaded copy of the public catalogue: where it was read from and what it holds.
struct ModelsDevCatalog {
  std::filesystem::path path;
  std::string fetched_at;
  boost::json::value body;
};
using SharedModelsDev = std::shared_ptr<const ModelsDevCatalog>;

inline constexpr std::uint64_t kModelsDevMaxBytes = 16'777'216;

std::filesystem::path models_dev_cache_path();
/// The catalogue from memory or the cache file; null when absent or unusable.
SharedModelsDev load_models_dev_cache();
/// A fresh catalogue (downloaded when the copy is a day old), the stale copy when
/// the download failed, or null.
boost::asio::awaitable<SharedModelsDev> refresh_models_dev_cache();

/// At least one provider value has a "models" object.
bool is_models_dev_catalogue(const boost::json::value& document);

/// A new entry for the id with the catalogue's facts (or without facts). `catalogue_name`
/// names the catalogue in its log texts (`upstream::models_dev_name()`, a settings read: take it
/// before a settings update that builds entries). Reads no settings itself.
settings::ModelEntry models_dev_facts(std::string_view model_id, const std::optional<std::string>& owner_hint,
                                      bool exposed, bool picker_hidden,
                                      settings::ModelDialect upstream_dialect,
                                      std::vector<std::string> endpoint_types,
                                      const boost::json::value* catalogue, std::string_view catalogue_name);
/// The owner name of a catalogue provider key.
std::optional<std::string> canonical_owner(std::string_view provider_key);

/// The fetch time of the local cache file for the routing view (remembered by
/// path and modification time); none when absent or unreadable.
std::optional<std::string> models_dev_updated_at();

/// Drops the in-memory copy and the remembered fetch time (tests).
void reset_models_dev_for_tests();

}  // namespace larkspan::proxy::model_routing
