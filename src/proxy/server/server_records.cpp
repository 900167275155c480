#include "proxy/server/server_records.hpp"

#include <charconv>

namespace larkspan::proxy::server {
namespace {

boost::json::value optional_text(const std::optional<std::string>& v) {
  if (!v) return nullptr;
  return boost::json::value(*v);
}

/// A 32-bit float as the double with the same shortest decimal form, so
/// 66.66667f is written 66.66667 rather than 66.66666412353516.
double float_as_written(float f) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

}  // namespace

boost::json::value to_json(const ActiveTarget& target) {
  boost::json::object o;
  o["app_type"] = target.app_type;
  o["provider_name"] = target.provider_name;
  o["provider_id"] = target.provider_id;
  return o;
}

boost::json::value to_json(const ProxyStatus& s) {
  boost::json::object o;
  o["running"] = s.running;
  o["address"] = s.address;
  o["port"] = s.port;
  o["active_connections"] = s.active_connections;
  o["total_requests"] = s.total_requests;
  o["success_requests"] = s.success_requests;
  o["failed_requests"] = s.failed_requests;
  o["success_rate"] = float_as_written(s.success_rate);
  o["uptime_seconds"] = s.uptime_seconds;
  o["current_provider"] = optional_text(s.current_provider);
  o["current_provider_id"] = optional_text(s.current_provider_id);
  o["last_request_at"] = optional_text(s.last_request_at);
  o["last_error"] = optional_text(s.last_error);
  o["failover_count"] = s.failover_count;
  boost::json::array targets;
  for (const auto& t : s.active_targets) targets.push_back(to_json(t));
  o["active_targets"] = std::move(targets);
  return o;
}

boost::json::value to_json(const ProxyTakeoverStatus& s) {
  boost::json::object o;
  o["codex"] = s.codex;
  o["codex_routing_required"] = s.codex_routing_required;
  o["codex_route_ready"] = s.codex_route_ready;
  return o;
}

void recompute_success_rate(ProxyStatus& s) {
  if (s.total_requests == 0) return;
  s.success_rate = static_cast<float>(static_cast<double>(s.success_requests) /
                                      static_cast<double>(s.total_requests) * 100.0);
}

}  // namespace larkspan::proxy::server
