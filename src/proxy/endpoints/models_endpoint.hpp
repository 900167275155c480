// GET /models (and its aliases) while Codex is taken over: the official or
// mirror catalogue for the official and managed connections, with the
// connection's routed models appended, or the local catalogue file that
// Codex's config.toml names (only when it is this program's own file).
// Called by the route table. Never answers an error for a local catalogue
// problem: that gives {"models":[]}.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <string>

#include "proxy/core/http_types.hpp"
#include "proxy/endpoints/endpoints.hpp"
#include "settings/app_config/provider.hpp"

namespace larkspan::proxy::endpoints {

/// The access log's catalogue source word of a /models reply (a reply extension).
struct CatalogSourceWord {
  std::string word;  // "catalog:local", "catalog:official" or "catalog:official-stale"
};

boost::asio::awaitable<core::Reply> models(std::shared_ptr<server::ProxyState> state, core::Request& request);

/// The catalogue file Codex's config.toml names, when it is this program's own; else {"models":[]}.
boost::json::value load_local_catalog();

/// Sets "x-models-etag" on a reply of a managed connection from its cached catalogue.
void attach_models_etag(core::Reply& reply, const app_config::Provider& provider);

}  // namespace larkspan::proxy::endpoints
