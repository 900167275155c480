// The local proxy server: an HTTP/1.1 server on a loopback address, one
// accept task and one task per connection on the shared runtime, keep-alive,
// a 60 s head limit and a 5 s stop. Every request passes the access-log
// layer, the local access control and the route table, in that order.
// Called by the proxy service (start, stop, active targets). Never listens
// on a non-loopback address and never logs a route token.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "proxy/error/proxy_error.hpp"
#include "proxy/http/settings_store.hpp"
#include "proxy/server/proxy_state.hpp"
#include "proxy/server/route_table.hpp"
#include "proxy/server/server_records.hpp"

namespace larkspan::proxy::server {

/// The bound local address of a started server.
struct LocalAddress {
  std::string ip;
  std::uint16_t port = 0;
};

/// Time limits of connections (the defaults are the product's; tests shorten them).
struct ConnectionLimits {
  /// Wait for the first bytes of a connection.
  std::chrono::milliseconds first_bytes{std::chrono::seconds(60)};
  /// Wait for a complete request head.
  std::chrono::milliseconds head{std::chrono::seconds(60)};
  /// Longest pause while a request body arrives.
  std::chrono::milliseconds body_idle{std::chrono::seconds(60)};
  /// Longest wait for one write to a slow client.
  std::chrono::milliseconds write{std::chrono::seconds(300)};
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
                                             std::string route_token, RouteTable routes = RouteTable::standard(),
                                             ConnectionLimits limits = {});
  ~ProxyServer();
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  /// Checks the address, binds, records the port for the outbound loop
  /// checks, marks the status running and spawns the accept loop.
  /// AlreadyRunning when started twice; BindFailed for a refused address or a failed bind.
  ProxyResult<LocalAddress> start();

  /// Signals the accept loop and waits for it at most 5 s. NotRunning,
  /// StopFailed or StopTimeout on failure. Blocks the calling thread.
  ProxyResult<void> shutdown();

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
