// The process-wide global outbound HTTP client: built from the saved outbound
// proxy setting at start-up, read by provider requests that take no egress
// proxy. A system proxy that points back at the local proxy is bypassed.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client/http_client.hpp"

namespace larkspan::net::outbound_proxy {

/// A new client with the global client's settings (600 s total, 30 s
/// connect, no redirects, 10 idle connections per host, 60 s keep-alive) and
/// the explicit proxy URL, or the system proxy with the loop bypass; HTTP/1.1 only when asked.
AppResult<larkspan::http_client::Client> build_client(const std::optional<std::string>& proxy_url,
                                                      bool http1_only = false);

/// Makes a client for the URL (blank counts as none) the global client and
/// records the URL. Fails with the build's error; nothing changes then.
AppResult<void> init_or_update(const std::optional<std::string>& proxy_url);

/// The global client, or a fallback built for this call (GP-004) before
/// init_or_update succeeded.
larkspan::http_client::Client get_client();

}  // namespace larkspan::net::outbound_proxy
