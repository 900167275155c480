// The model mapper: rewrites the outgoing body's "model" for providers whose
// settings carry a Claude-style "env" block, and removes the local "[1m]"
// marker from model names. Pure functions; no state, no locks.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "settings/app_config/provider.hpp"

namespace larkspan::proxy::upstream::model_mapper {

/// The body with "model" replaced by the provider's configured target, or unchanged.
boost::json::value map_model(boost::json::value body, const app_config::Provider& provider);
/// The provider's configured target for the body's "model" when it differs from it (none:
/// `map_model` leaves the body as it is).
std::optional<std::string> mapped_model(const boost::json::value& body, const app_config::Provider& provider);
/// The same for the body's "model" (none: the body names none as a string).
std::optional<std::string> mapped_model(std::optional<std::string_view> model,
                                        const app_config::Provider& provider);

/// The name without a trailing "[1m]" marker (case-insensitive), trailing
/// white space removed around it; the name as given when it has no marker.
std::string_view strip_1m_marker(std::string_view name);

/// The body with the marker removed from its "model" text.
boost::json::value strip_local_1m(boost::json::value body);
/// The body's "model" without the marker when it has one (none: `strip_local_1m` changes nothing).
std::optional<std::string> model_without_local_1m(const boost::json::value& body);
/// The same for the body's "model".
std::optional<std::string> model_without_local_1m(std::optional<std::string_view> model);

}  // namespace larkspan::proxy::upstream::model_mapper
