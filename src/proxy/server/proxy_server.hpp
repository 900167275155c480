// The local proxy server: an HTTP/1.1 server on a loopback address, one
// accept task and one task per connection on the shared runtime, keep-alive,
// a 10 s limit on a head from its first byte, capped connections and a stop
// that lets the requests in flight finish (on their own, or within 4 s at the
// program's exit, which ends every connection within 5 s). Every request passes
// the access-log layer, the local access control and the route table, in that
// order. Called by the proxy service (start, stop, active targets). Never listens
// on a non-loopback address and never logs a route token.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "proxy/core/proxy_error.hpp"
#include "proxy/core/settings_store.hpp"
#include "proxy/server/proxy_state.hpp"
#include "proxy/server/route_table.hpp"
#include "proxy/server/server_records.hpp"

namespace larkspan::proxy::server {

class ConnectionSet;

/// How a stop treats the requests in flight.
enum class InFlight {
  /// They finish on their own, however long they take (the takeover turned off).
  Finish,
  /// They may finish within 4 s and are then cut (the program's exit).
  Cut,
};

/// The bound local address of a started server.
struct LocalAddress {
  std::string ip;
  std::uint16_t port = 0;
};

/// Time limits of connections (the defaults are the product's; tests shorten them).
struct ConnectionLimits {
  /// Wait for the first bytes of a connection.
  std::chrono::milliseconds first_bytes{std::chrono::seconds(60)};
  /// Wait of a keep-alive connection for the first byte of its next request.
  std::chrono::milliseconds idle{std::chrono::seconds(60)};
  /// Longest time for a request head from its first byte: a head that trickles in a byte at a
  /// time is not a client that is slow to start.
  std::chrono::milliseconds head{std::chrono::seconds(10)};
  /// Longest pause while a request body arrives.
  std::chrono::milliseconds body_idle{std::chrono::seconds(60)};
  /// Longest time for a whole request body, however steadily it trickles in.
  std::chrono::milliseconds body_total{std::chrono::seconds(120)};
  /// Longest wait for one write to a slow client.
  std::chrono::milliseconds write{std::chrono::seconds(300)};
  /// Most connections open at once; one more pushes out a connection silent for
  /// `silent_after` or one whose head has been arriving for a while (oldest first), else it is
  /// closed as soon as it is accepted. Zero: as many as the process's file handles allow
  /// (`connection_cap_for`).
  std::size_t max_open = 0;
  /// Most connections waiting for a request head: one more closes the one that has waited
  /// longest without a byte for `silent_after`, so idle or silent clients never crowd out a
  /// client that sends its request, and a burst of clients is never taken for silent ones.
  std::size_t max_waiting_for_head = 64;
  /// How long a connection waits for a request head without a byte before it counts as silent.
  std::chrono::milliseconds silent_after{std::chrono::seconds(10)};
};

/// The loopback rule of the listen address: an IPv4 address 127.x.y.z or
/// ::1 (surrounding white space ignored). Returns the address text, or
/// BindFailed with the refusal text naming the value as configured.
ProxyResult<std::string> check_listen_address(std::string_view configured);

/// The settings key whose presence turns the account-route gate on.
inline constexpr std::string_view kAccountRouteGateKey = "codex_account_route_https_gate";

/// One local proxy server; created stopped, started once, stopped for good.
class ProxyServer {
 public:
  /// Builds a server that is not running: fresh state (status all zero),
  /// the account-route gate read from the settings store (any value of
  /// "codex_account_route_https_gate" turns it on; a missing key or a failed
  /// read leaves it off), and the given route table.
  static std::unique_ptr<ProxyServer> create(ProxyServerConfig config, std::shared_ptr<SettingsStore> store,
                                             std::string route_token,
                                             RouteTable routes = RouteTable::standard(),
                                             ConnectionLimits limits = {});
  ~ProxyServer();
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  /// Checks the address, binds, records the port for the outbound loop
  /// checks, marks the status running and spawns the accept loop.
  /// AlreadyRunning when started twice; BindFailed for a refused address or a failed bind.
  ProxyResult<LocalAddress> start();

  /// Stops accepting, closes the listener and ends the idle connections at once; a connection
  /// with a request in flight closes once its reply is written. With `InFlight::Finish` the
  /// requests in flight are left to finish on their own: the stop completes once the accept
  /// loop has ended (at most 5 s), and what the connections hold (the state, the routes, the
  /// connection set) lives on with them. With `InFlight::Cut` a request in flight may finish
  /// within 4 s and is then cut (core::ServerStop): a stream ends with its format's failure
  /// event, a request still waiting for its provider is answered as one the stop ended; it
  /// completes once every connection has ended, at most 5 s later (what is still open then is
  /// closed as it is). NotRunning, StopFailed or StopTimeout on failure. The server must
  /// outlive the wait.
  boost::asio::awaitable<ProxyResult<void>> stop(InFlight in_flight);

  /// `stop` on the shared runtime, waited for on the calling thread (never a runtime thread).
  /// A server stopped with `InFlight::Finish` leaves work behind it: keep its connections
  /// within the exit's reach (DrainingServers).
  ProxyResult<void> shutdown(InFlight in_flight = InFlight::Cut);

  /// Connections open right now.
  std::size_t open_connections() const;

  /// Its open connections, which a stop that lets them finish leaves running.
  std::shared_ptr<ConnectionSet> connections() const;

  /// The status with uptime and active targets filled in.
  ProxyStatus get_status() const;

  /// Inserts or replaces the current provider of one application type.
  void set_active_target(std::string app_type, std::string provider_id, std::string provider_name);

  /// The state shared by all requests of this server.
  std::shared_ptr<ProxyState> state() const;

 private:
  struct Impl;
  explicit ProxyServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace larkspan::proxy::server
