// The main road of the proxy: every server the proxy service starts gets the
// forwarder (its provider router, breakers and failover switch, bound to the
// service's switch lock and hot switch) and the Responses and Chat Completions
// endpoints forwarding through it. Called once by the application set-up,
// before any server starts. Never starts a server itself.
#pragma once

#include <memory>

#include "providers/takeover/proxy_service.hpp"
#include "proxy/endpoints/official_first_hooks.hpp"
#include "proxy/endpoints/quorvel_routing_hooks.hpp"

namespace larkspan::providers::main_road {

/// Sets the service's route table factory and server preparation. The service
/// is held weakly: a switch asked for after it is gone does nothing. With
/// `official_first`, the Responses endpoint applies Official first and the hard stop;
/// with `quorvel_routing`, the Responses and compaction endpoints apply the judge's task routing.
void install(
    const std::shared_ptr<takeover::ProxyService>& service,
    std::shared_ptr<const larkspan::proxy::endpoints::OfficialFirstHooks> official_first = nullptr,
    std::shared_ptr<const larkspan::proxy::endpoints::QuorvelRoutingHooks> quorvel_routing = nullptr);

}  // namespace larkspan::providers::main_road
