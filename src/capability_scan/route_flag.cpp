#include "capability_scan/route_flag.hpp"

#include "proxy/service/proxy/proxy_service.hpp"

namespace larkspan::capability_scan {

bool route_active(const std::shared_ptr<services::proxy::ProxyService>& service) {
  if (!service) return false;
  auto answer = services::proxy::get_codex_route_endpoint(*service);
  return answer && *answer;
}

}  // namespace larkspan::capability_scan
