// The process-wide records of the proxy's outbound side: the explicit
// outbound proxy URL of the global client and the port of the program's own
// local proxy, with the loop checks that keep outbound traffic from coming
// back into the local proxy. Never shows a proxy URL's credentials, path or query.
#pragma once

#include <boost/url/url_view.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace larkspan::net::outbound_proxy {

/// The port read while no server start has reported one.
inline constexpr std::uint16_t kDefaultProxyPort = 15721;

/// Records the local proxy server's bound port (every server start).
void set_proxy_port(std::uint16_t port);
/// The recorded port, 15721 when none was recorded.
std::uint16_t proxy_port();

/// True when the text (a URL, or host:port read as an http URL) names a
/// local host and explicitly the recorded local proxy port.
bool points_to_self(std::string_view url);

/// Display form of a proxy URL: scheme://host[:port], or the first 20 bytes
/// and "..." of a text that is no URL.
std::string redact_proxy_url(std::string_view url);

/// The first of HTTP_PROXY, http_proxy, HTTPS_PROXY, https_proxy, ALL_PROXY,
/// all_proxy whose trimmed value points back at the local proxy; none otherwise.
std::optional<std::string> self_pointing_system_proxy();

/// The explicit proxy URL of the global client (none when direct or unset).
std::optional<std::string> global_proxy_url();
/// Records the explicit proxy URL of the global client.
void set_global_proxy_url(std::optional<std::string> url);

}  // namespace larkspan::net::outbound_proxy
