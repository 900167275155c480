// The model catalogue Codex reads from /models: for the official connection
// and managed connections it comes from the ChatGPT back end (with the
// client's own, checked credential) or from a mirror (cached on disk with
// ETags), and every served copy goes into the served-catalogue cache. Called by
// the /models route once per request. Never sends a request after a refused
// credential; failures are texts, never a crash.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "proxy/core/http_types.hpp"
#include "proxy/model_routing/served_cache.hpp"
#include "settings/app_config/provider.hpp"

namespace larkspan::proxy::endpoints {

struct CatalogServed {
  boost::json::value body;
  std::optional<std::string> etag;
  bool stale = false;
};
struct CatalogNotApplicable {};
struct CatalogFailed {
  std::string text;
};
using CatalogOutcome = std::variant<CatalogServed, CatalogNotApplicable, CatalogFailed>;

/// The catalogue for the current connection (`query`: the raw query without "?").
boost::asio::awaitable<CatalogOutcome> models_handler_core(app_config::Provider provider,
                                                           core::Headers client_headers,
                                                           std::optional<std::string> query);

/// Removes the models whose `minimal_client_version` is above the query's `client_version`.
void filter_by_client_version(boost::json::value& body, const std::optional<std::string>& query);

}  // namespace larkspan::proxy::endpoints
