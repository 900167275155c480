// The records that describe the local proxy to the rest of the program:
// server configuration, status with its active targets, takeover status and
// log settings, with their JSON forms (snake_case keys for the status).
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace larkspan::proxy::server {

/// The server's configuration, read from the database for each start.
struct ProxyServerConfig {
  std::string listen_address = "127.0.0.1";
  std::uint16_t listen_port = 15721;  // 0: any free port
  std::uint32_t max_retries = 0;
  bool enable_logging = true;
  std::uint32_t streaming_first_byte_timeout = 0;
  std::uint32_t streaming_idle_timeout = 0;
  std::uint32_t non_streaming_timeout = 0;
};

/// The current provider of one application.
struct ActiveTarget {
  std::string app_type;
  std::string provider_name;
  std::string provider_id;
};

/// The status record served by GET /status.
struct ProxyStatus {
  bool running = false;
  std::string address;
  std::uint16_t port = 0;
  std::uint64_t active_connections = 0;
  std::uint64_t total_requests = 0;
  std::uint64_t success_requests = 0;
  std::uint64_t failed_requests = 0;
  float success_rate = 0.0F;
  std::uint64_t uptime_seconds = 0;
  std::optional<std::string> current_provider;
  std::optional<std::string> current_provider_id;
  std::optional<std::string> last_request_at;
  std::optional<std::string> last_error;
  std::uint64_t failover_count = 0;
  std::vector<ActiveTarget> active_targets;
};

/// The takeover status of Codex reported to the user interface.
struct ProxyTakeoverStatus {
  bool codex = false;
  bool codex_routing_required = false;
  bool codex_route_ready = false;
};

boost::json::value to_json(const ActiveTarget& target);
boost::json::value to_json(const ProxyStatus& status);
boost::json::value to_json(const ProxyTakeoverStatus& status);

/// success_requests / total_requests * 100 (left unchanged while total is 0).
void recompute_success_rate(ProxyStatus& status);

}  // namespace larkspan::proxy::server
