// The hop through an outbound proxy: on a connection already open to the proxy,
// an HTTP CONNECT (plain, or inside TLS for "https" proxies) or the SOCKS5
// handshake with user name and password, giving a stream to the target.
// Never logs; never puts the proxy's credentials into a message.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <expected>
#include <string>

#include "net/egress/byte_stream.hpp"
#include "net/egress/upstream_proxy.hpp"

namespace larkspan::net::egress {

/// The hop over a TCP connection to the proxy.
boost::asio::awaitable<AppResult<TargetConnection>> connect_via_client_proxy(
    boost::asio::ip::tcp::socket connection, const UpstreamProxy& proxy, std::string host,
    std::uint16_t port);

/// The hop over any stream that already reaches the proxy.
boost::asio::awaitable<AppResult<TargetConnection>> connect_via_upstream_proxy(BoxedStream connection,
                                                                               const UpstreamProxy& proxy,
                                                                               std::string host,
                                                                               std::uint16_t port);

/// A TLS client session over the stream with the shared configuration, the host
/// as server name and its certificate checked. Errors: the handshake's text alone,
/// or "invalid dns name" for a host that is no server name.
boost::asio::awaitable<AppResult<BoxedStream>> tls_connect(BoxedStream stream, const std::string& host);

}  // namespace larkspan::net::egress
