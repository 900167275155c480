// The building blocks every outbound path of the egress code shares: upstream
// proxy URLs read into records, the loop guard that keeps a chain from coming back
// into this program, the plain connection step, the head reader with its limit,
// host:port text and the one TLS client configuration. Never puts a proxy's
// user name or password into a message.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/url/url_view.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/support/app_error.hpp"
#include "net/egress/byte_stream.hpp"

namespace larkspan::net::egress {

struct UpstreamProxy {
  std::string scheme;
  std::string host;
  std::string display;
  std::optional<std::pair<std::string, std::string>> credentials;
  std::uint16_t port = 0;
};

/// Reads a proxy URL; fails on an unusable URL or one that points back at this program.
AppResult<UpstreamProxy> parse_upstream_proxy(std::string_view url, std::uint16_t shim_port);

/// True when host and port name the shim itself or the local proxy on a local address.
bool is_recursive_target(std::string_view host, std::uint16_t port, std::uint16_t shim_port);

/// The URL's host as text (IPv6 without brackets); none without a host.
std::optional<std::string> url_host_text(const boost::urls::url_view& url);

/// "host:port", the host in brackets when it is an IPv6 address.
std::string format_authority(std::string_view host, std::uint16_t port);

/// The shared TLS client configuration (system roots, TLS 1.2 and 1.3, ALPN "http/1.1").
boost::asio::ssl::context& tls_client_config();

/// A head up to its blank line: every byte read so far and the head's length.
struct Head {
  std::string bytes;
  std::size_t length = 0;
};

/// Reads a request or reply head in reads of at most 2,048 bytes, up to 16 KiB.
boost::asio::awaitable<AppResult<Head>> read_request_head(BoxedStream& stream);

/// Opens a connection to host:port, directly or through the proxy URL.
boost::asio::awaitable<AppResult<TargetConnection>> connect_target(std::string host, std::uint16_t port,
                                                                   std::optional<std::string> proxy_url,
                                                                   std::uint16_t shim_port);

/// Base64 (RFC 4648, padded) of "user:password", for Proxy-Authorization.
std::string basic_credentials(std::string_view user, std::string_view password);

/// True when the text is a usable TLS server name: a DNS name or an IP address.
bool valid_server_name(std::string_view host);

}  // namespace larkspan::net::egress
