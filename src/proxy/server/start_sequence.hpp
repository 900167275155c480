// The proxy start as the proxy service runs it (takeover on, provisioning):
// master switch on, configuration read, one server per service, the route
// token, the dynamic port saved back. Failures are texts with fixed prefixes;
// after a failure the service's slots are unchanged.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/support/app_error.hpp"
#include "proxy/server/draining_servers.hpp"
#include "proxy/server/proxy_server.hpp"

namespace larkspan::database {
class Database;
}

namespace larkspan::proxy::server {

/// The service's slots for the running server and its route token, and the servers stopped
/// before it whose requests still finish.
struct ServerSlots {
  std::mutex mutex;
  std::unique_ptr<ProxyServer> server;
  std::optional<std::string> route_token;
  DrainingServers draining;
};

/// The result of a start.
struct ProxyServerInfo {
  std::string address;  // the configured listen address as stored
  std::uint16_t port = 0;
  std::string started_at;  // RFC 3339, UTC
};

/// What a start needs besides the database.
struct StartInputs {
  /// Loads the route token, creating and storing one when missing.
  std::function<AppResult<std::string>()> load_route_token;
  /// The route table of the new server (its later handlers plugged in).
  std::function<RouteTable()> routes = [] { return RouteTable::standard(); };
  /// Runs on the new server's state before it starts listening (later layers
  /// put their per-server records into the state here). Empty: nothing.
  std::function<void(const std::shared_ptr<ProxyState>&)> prepare;
};

/// Runs the start; a second start while a server is in the slot returns its
/// address and port. Error texts start with "获取全局代理配置失败: ",
/// "更新代理总开关失败: ", "获取代理配置失败: ", "启动代理服务器失败: ",
/// "保存动态代理端口失败: ", or are the route token loader's own error.
AppResult<ProxyServerInfo> proxy_server_start(ServerSlots& slots, std::shared_ptr<database::Database> db,
                                              const StartInputs& inputs);

}  // namespace larkspan::proxy::server
