// The handlers the server itself owns: /health, /status, the no-route answer,
// the MCP GET refusal and the "not available" answer of rows whose handler
// has not been plugged in.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "proxy/core/http_types.hpp"
#include "proxy/server/route_table.hpp"

namespace larkspan::proxy::server {

struct ProxyState;

/// 200 {"status":"healthy","timestamp": RFC 3339 UTC}.
boost::asio::awaitable<core::Reply> health_handler(std::shared_ptr<ProxyState> state, core::Request& request);
/// 200 with the status record as stored.
boost::asio::awaitable<core::Reply> status_handler(std::shared_ptr<ProxyState> state, core::Request& request);

/// 404 {"error":{"type":"larkspan_no_route","message": localized}} with RouteUnmatched.
core::Reply no_route(const core::Request& request);
/// 405 with the MCP servers' plain-text refusal of GET.
core::Reply mcp_get_refusal();
/// 405 from the router for a method the row does not take.
core::Reply method_not_allowed(std::string_view allow);
/// 413 from the router for a body over the limit on rows that do not read their own body.
core::Reply payload_too_large();

/// The answer of a row that has no handler in this build: body-reading rows
/// first decode and parse the body (so their 400 answers hold), then every
/// row answers 501 with "<route> is not available in this build".
Handler not_available_handler(RouteName name, bool reads_own_body);

/// The route's name as written in texts ("/responses", ...).
std::string_view route_label(RouteName name);

}  // namespace larkspan::proxy::server
