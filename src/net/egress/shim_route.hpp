// The route of one egress shim connection: directly or through the user's proxy,
// through the managed exit proxy of a "device" binding, or through the managed
// network tunnel of a "console" binding; and the connector that opens a target
// connection over it. Never logs the tunnel's sync credential.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "base/support/app_error.hpp"
#include "net/egress/byte_stream.hpp"

namespace larkspan::net::egress {

struct TunnelCredentials {
  std::string sync_url;
  std::string sync_key;
};

struct ShimRoute {
  std::optional<std::string> user_proxy_url;
  std::optional<std::string> exit_proxy_url;
  std::optional<TunnelCredentials> tunnel;
};

using RouteResult = AppResult<ShimRoute>;
/// Resolves the route anew for each accepted connection.
using RouteResolver = std::function<RouteResult()>;

/// The route from the user's proxy setting and the egress binding in force.
RouteResult managed_tunnel_proxy();

/// Opens a connection to host:port over the route.
boost::asio::awaitable<AppResult<TargetConnection>> open_managed_tunnel(ShimRoute route, std::string host,
                                                                        std::uint16_t port,
                                                                        std::uint16_t shim_port);

/// Ok(true): TLS; Ok(false): plain. Fails for an untrusted origin or scheme.
AppResult<bool> check_console_address(const std::string& console_url, const std::vector<std::string>& trusted,
                                      bool service_origin);

/// Outcome code and message of a refused tunnel upgrade (status and body of the answer).
std::pair<std::string, std::string> tunnel_refusal_code(unsigned status, std::string_view body);

}  // namespace larkspan::net::egress
