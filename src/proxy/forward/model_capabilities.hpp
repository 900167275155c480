// Model capabilities: whether a model takes image input, from a provider's model
// catalogue entry or, when the entry does not say, the built-in list of text-only
// models. Used by the forwarder before a send. Plain functions; never reads a file
// or the network.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace larkspan::proxy::model_capabilities {

enum class ImageInput { TextOnly, Accepted, Unknown };

/// Trimmed, one leading "models/" removed, ASCII lower case, a trailing "[1m]" removed.
std::string normalize_model_id(std::string_view id);
/// Equal after normalising, or equal in the part after the last "/" of one or both.
bool ids_match(std::string_view a, std::string_view b);
/// The explicit id (a catalogue object's member key), or the entry's "model", "id" or "name", names `wanted`.
bool entry_matches_model(const boost::json::value& entry, std::optional<std::string_view> explicit_id,
                         std::string_view wanted);
/// What the entry says of image input: an explicit flag, else its input modalities; none when silent.
std::optional<bool> entry_supports_image(const boost::json::value& entry);
/// The catalogue's answer decides; without one, the built-in list (when allowed) may say text only.
ImageInput supports_image_input(std::string_view model, std::optional<bool> explicit_support,
                                bool use_builtin_list);

/// The image support a provider's settings state for `model`: the first catalogue entry (under
/// "modelCatalog"."models", "modelCatalog", then "models"; a list or an object keyed by model)
/// that names the model and says whether it takes images.
std::optional<bool> catalogue_image_support(const boost::json::value& settings_config,
                                            std::string_view model);

}  // namespace larkspan::proxy::model_capabilities
