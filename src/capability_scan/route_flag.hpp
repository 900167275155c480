// Whether Codex currently goes through the running local proxy to the current
// provider, as the scan hands it to the judge's status. Blocking (reads settings).
#pragma once

#include <memory>

namespace larkspan::providers::takeover {
class ProxyService;
}

namespace larkspan::capability_scan {

/// The proxy service's answer; no service or an error counts as false.
bool route_active(const std::shared_ptr<providers::takeover::ProxyService>& service);

}  // namespace larkspan::capability_scan
