// Which outbound client an upstream request leaves through: the raw HTTP/1.1
// client that writes header names as given, the process-wide global client, a
// client bound to the route's egress proxy (a small cache), or the
// managed-upstream client built per host after strict address checks.
// Never caches a client with a proxy for another route, never logs a proxy's credentials.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "net/egress/proxy_address.hpp"
#include "net/http_client/http_client.hpp"
#include "proxy/core/proxy_error.hpp"
#include "proxy/upstream/upstream_url.hpp"
#include "settings/app_config/provider.hpp"

namespace larkspan::proxy::upstream {

/// True when the provider's requests keep the client's header-name spelling (on the raw
/// HTTP/1.1 client): neither a Codex OAuth nor an xAI OAuth provider.
bool preserve_exact_header_case(const app_config::Provider& provider);

/// The raw client: HTTP/1.1 only (curl writes header names exactly as given), through the
/// route's effective proxy, else the way the global client goes (its proxy, or the system
/// proxy with the loop bypass). One per proxy, at most 8 kept.
ProxyResult<::larkspan::http_client::Client> raw_client_for(net::egress::EgressRoute route);

/// The global client when the URL's route takes no proxy; otherwise a cached
/// client for (route, proxy URL), at most 8 kept.
ProxyResult<::larkspan::http_client::Client> global_client_or_fallback(std::string_view url);
/// The same for a URL whose route is at hand.
ProxyResult<::larkspan::http_client::Client> global_client_or_fallback(net::egress::EgressRoute route);

/// The client for an origin an outside service handed out (a workspace channel): it
/// connects to public addresses only, and when a proxy carries the connection the host
/// is resolved and checked here first. A refusal is a `ForwardFailed`.
boost::asio::awaitable<ProxyResult<::larkspan::http_client::Client>> public_client_for(std::string url);

/// A fresh client for the judge's decision calls (route proxy, no redirects).
ProxyResult<::larkspan::http_client::Client> build_decision_client(std::string_view url);

/// True for a public address: IPv4 (also the IPv4 of a mapped or compatible IPv6)
/// outside the private, shared, loopback, link-local, documentation, benchmark and
/// multicast-and-above blocks; IPv6 only inside 2000::/3 and there not in
/// 2001::/23, 2001:db8::/32, 2002::/16 or 3fff::/20.
bool is_public_address(const IpAddress& address);
/// Public address rule of managed upstreams (`ForwardFailed` text 4 on refusal).
ProxyResult<void> check_public_address(const IpAddress& address);
/// The same, accepting 198.18.0.0/15 with the allowance flag.
ProxyResult<void> check_resolved_address(const IpAddress& address, bool allowance);

/// The managed-upstream client for the URL's host, from a cache of at most 32
/// clients younger than 300 s. May wait for a DNS lookup (at most 5 s).
boost::asio::awaitable<ProxyResult<::larkspan::http_client::Client>> managed_client_for(
    const std::string& url, bool allowance);
/// Validation and build, uncached. `url` must outlive the wait.
boost::asio::awaitable<ProxyResult<::larkspan::http_client::Client>> managed_upstream_client(
    const std::string& url, bool allowance);
/// Forgets the cached client of the URL's key.
void evict_managed_client(std::string_view url, bool allowance);

/// The maker's service origin (HTTPS on its host or a subdomain).
bool is_service_url(std::string_view url);

}  // namespace larkspan::proxy::upstream
