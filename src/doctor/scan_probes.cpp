/*
 * Builds the callbacks through which a scan reads the proxy service, the desktop application and
 * the child environment. The route and listener callbacks look the service up when called, not
 * when built, and answer nothing while there is none.
 */
#include "doctor/scan_probes.hpp"

#include "doctor/desktop_session.hpp"
#include "providers/takeover/proxy_service.hpp"
#include "proxy/upstream/egress.hpp"

namespace larkspan::doctor {

ScanProbes program_probes(commands::FeatureContext& context) {
  ScanProbes probes;
  probes.route = [&context]() -> std::optional<RouteState> {
    auto service = context.proxy_service;
    if (!service) return std::nullopt;
    auto status = providers::takeover::get_takeover_status(*service);
    // A failed status query reads the same as no service: both give nothing, and the caller cannot
    // tell them apart.
    if (!status) return std::nullopt;
    return RouteState{status->codex, status->codex_routing_required, status->codex_route_ready};
  };
  probes.listener = [&context]() -> std::optional<ListenerStatus> {
    auto service = context.proxy_service;
    if (!service) return std::nullopt;
    const auto status = providers::takeover::get_server_status(*service);
    return ListenerStatus{status.address, status.port, status.running, status.last_error};
  };
  probes.desktop_session = [] { return desktop_session(); };
  probes.desktop_packages = [] { return list_unrecognized_desktop_packages(); };
  probes.native_env = proxy::upstream::codex_child_env();
  return probes;
}

}  // namespace larkspan::doctor
