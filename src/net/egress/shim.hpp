// The egress shim: a loopback HTTP/1.1 forward proxy through which official
// traffic leaves by the route in force (direct, the user's proxy, the managed
// exit proxy or the managed tunnel). Started once on first use by the effective
// proxy of the OpenAI route; serves until the process ends. Its clients must
// carry the per-run credential that is part of the shim's address; the
// credential is never logged.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "net/egress/byte_stream.hpp"
#include "net/egress/shim_route.hpp"

namespace larkspan::net::egress {

/// Limits of the shim's client connections. A connection counts as unauthenticated
/// until its request head carrying the credential has arrived; those are held apart
/// from the authenticated ones, so clients without the credential never starve the
/// program's own requests.
struct ShimLimits {
  /// How long a new connection has to present its head with the credential.
  std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(5);
  std::chrono::steady_clock::duration idle_timeout = std::chrono::minutes(10);
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(30);
  /// Authenticated connections at once; beyond it new connections get 503.
  std::size_t max_connections = 256;
  /// Connections still waiting for their head; a new one beyond it closes the oldest.
  std::size_t max_unauthenticated = 64;
};

/// What a client needs to use a running shim.
struct ShimEndpoint {
  std::uint16_t port = 0;
  std::string user;
  std::string password;
  /// "http://{user}:{password}@127.0.0.1:{port}" (a secret: never logged).
  std::string proxy_url() const;
};

/// Starts the shim once (the route resolver of the first call stays) and returns
/// its endpoint; none when the listener cannot be opened (logged).
std::optional<ShimEndpoint> ensure_started(RouteResolver resolver = managed_tunnel_proxy);

/// "host", port from a CONNECT target; the host must be a DNS name, an IPv4 address
/// or a bracketed IPv6 address (no user info, control bytes or other characters).
AppResult<std::pair<std::string, std::uint16_t>> parse_connect_target(std::string_view target);

/// A shim on its own listener (tests and ensure_started): the accept loop and
/// its client tasks run on the shared runtime until the process ends or `stop`.
class ShimServer {
 public:
  static AppResult<std::shared_ptr<ShimServer>> start(RouteResolver resolver, ShimLimits limits = {});
  const ShimEndpoint& endpoint() const { return endpoint_; }
  /// Authenticated client connections currently open.
  std::size_t active_connections() const;
  /// Connections still waiting to present the credential.
  std::size_t unauthenticated_connections() const;
  void stop();

  struct State;
  explicit ShimServer(std::shared_ptr<State> state, ShimEndpoint endpoint)
      : state_(std::move(state)), endpoint_(std::move(endpoint)) {}

 private:
  std::shared_ptr<State> state_;
  ShimEndpoint endpoint_;
};

}  // namespace larkspan::net::egress
