// What the Responses and compaction endpoints ask of the judge's task routing
// before an upstream is chosen: a call the judge feature plugs in at start-up
// (the judge lives in a layer above the proxy). Without it every request keeps
// the model Codex named. Never holds a credential.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <string>

#include "proxy/core/http_types.hpp"
#include "proxy/core/proxy_error.hpp"
#include "proxy/upstream/prepared_provider.hpp"
#include "proxy/usage/logger/logger.hpp"
#include "settings/app_config/provider.hpp"

namespace larkspan::proxy::endpoints {

/// One request's turn as the routing step sees it.
struct RoutingTurn {
  std::string path;  // the upstream path, query included
  const upstream::PreparedProvider* provider = nullptr;
  const core::Headers* headers = nullptr;
  usage::logger::TurnMetadata turn;
};

struct QuorvelRoutingHooks {
  /// May rewrite the body's "model" (and reasoning effort) in place, and then answers true,
  /// or refuse the request with an invalid-request error that is answered instead of forwarding.
  std::function<boost::asio::awaitable<ProxyResult<bool>>(const RoutingTurn& turn, boost::json::value& body)>
      route;
  /// False when `route` would leave a request naming this model alone and answer false (none:
  /// every request is asked): the request's tree is built for `route` only when this says true.
  std::function<bool(const RoutingTurn& turn, std::string_view model)> may_route;
};

}  // namespace larkspan::proxy::endpoints
