#include "capability_scan/route_flag.hpp"

#include "providers/takeover/proxy_service.hpp"

namespace larkspan::capability_scan {

bool route_active(const std::shared_ptr<providers::takeover::ProxyService>& service) {
  if (!service) return false;
  auto answer = providers::takeover::get_codex_route_endpoint(*service);
  return answer && *answer;
}

}  // namespace larkspan::capability_scan
