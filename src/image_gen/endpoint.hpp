// The proxy's image endpoints, POST /images/generations and /images/edits (and
// their aliases): workspace policy, the route of the image settings (an AI
// gateway, this computer's ChatGPT login, or the automatic choice by the
// official quota), the de-duplicated background jobs and every reply. Plugged
// into each proxy server through the route hook. Never blocks a network
// thread (files and the database on the blocking pool); never logs a key.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "database/database.hpp"
#include "image_gen/generate.hpp"
#include "proxy/core/http_types.hpp"
#include "proxy/server/route_table.hpp"

namespace larkspan::image_gen {

/// A verdict of the official quota: whether the official account may be used,
/// and the text describing the reading.
struct QuotaVerdict {
  bool allowed = true;
  std::string text;
};

/// What the endpoints use of the rest of the program, plugged in at start-up.
struct EndpointServices {
  std::shared_ptr<database::Database> database;
  /// Official first's verdict: may the official account serve now?
  std::function<QuotaVerdict()> quota_allows;
  /// The hard stop's verdict on the official reserve.
  std::function<QuotaVerdict()> reserve_allows;
};

/// Installs the services (the last installation holds).
void install_endpoint_services(EndpointServices services);

/// The reply of an image result.
proxy::core::Reply image_reply(const ImageReply& result);

/// The handler behind both routes.
boost::asio::awaitable<proxy::core::Reply> images_handler(proxy::core::Request& request, bool edit);

/// Sets the handlers of the two image rows.
void install_routes(proxy::server::RouteTable& routes);

}  // namespace larkspan::image_gen
