// ProxyState: what every request of one running proxy server shares (the
// configuration, the status record, the current providers, the route token,
// the account-route gate flag, the settings store and the layers that later
// parts of the proxy attach). Held by shared pointer; each field has its own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "proxy/core/http_types.hpp"
#include "proxy/core/settings_store.hpp"
#include "proxy/server/server_records.hpp"

namespace larkspan::proxy::server {

/// The access-log layer: the outermost layer of the server. It sees every
/// request, rejected ones included, before any check runs and again with the
/// reply that is about to be sent.
class AccessLogLayer {
 public:
  virtual ~AccessLogLayer() = default;
  virtual void begin(core::Request& request) = 0;
  virtual void finish(core::Request& request, core::Reply& reply) = 0;
  /// The client closed its connection before the reply head was sent.
  virtual void client_gone(core::Request& request) { (void)request; }
  /// A whole reply body was written to the client.
  virtual void written(core::Request& request) { (void)request; }
};

struct ProxyState {
  /// The database's settings table (none in tests that need no settings).
  std::shared_ptr<SettingsStore> store;
  /// The route token; compared by the access control, never logged.
  std::shared_ptr<const std::string> route_token;
  /// True once the account route must no longer be written (set, never cleared).
  std::shared_ptr<std::atomic<bool>> account_route_gate = std::make_shared<std::atomic<bool>>(false);
  /// The access-log layer (none until the access log is installed).
  std::shared_ptr<AccessLogLayer> access_log;
  /// Sees the "user-agent" value of every request that passed the access
  /// control (the Codex client gate); none when nothing observes.
  std::function<void(std::optional<std::string_view>)> user_agent_observer;
  /// Records that later layers share through the state (provider router,
  /// failover bookkeeping, ...), by type.
  core::Extensions services;
  /// Raised when the provider health rows are about to be cleared (the takeover ends, the exit
  /// clean-up): the outcomes of this server's requests then count in the breakers only, so no
  /// row of theirs lands after the clean-up.
  std::shared_ptr<std::atomic<bool>> health_rows_off = std::make_shared<std::atomic<bool>>(false);

  ProxyServerConfig config() const;
  void set_config(ProxyServerConfig config);

  /// A copy of the status record as stored.
  ProxyStatus status() const;
  /// Runs `update` on the status record under its write lock.
  void update_status(const std::function<void(ProxyStatus&)>& update);

  std::optional<std::chrono::steady_clock::time_point> start_time() const;
  void set_start_time(std::optional<std::chrono::steady_clock::time_point> at);

  /// Application type -> (provider id, provider name), ordered by application type.
  std::map<std::string, std::pair<std::string, std::string>> current_providers() const;
  void set_current_provider(std::string app_type, std::string provider_id, std::string provider_name);

 private:
  mutable std::shared_mutex config_mutex_;
  ProxyServerConfig config_;
  mutable std::shared_mutex status_mutex_;
  ProxyStatus status_;
  mutable std::shared_mutex start_mutex_;
  std::optional<std::chrono::steady_clock::time_point> start_time_;
  mutable std::shared_mutex providers_mutex_;
  std::map<std::string, std::pair<std::string, std::string>> current_providers_;
};

}  // namespace larkspan::proxy::server
