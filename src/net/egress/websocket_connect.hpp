// Opening a client WebSocket (ws or wss) that follows the egress settings: the TCP
// connection goes directly or through the given outbound proxy, TLS is added for
// wss, then the WebSocket handshake is made with the caller's headers (their values are
// overwritten once the upgrade is done: they may carry a credential). Used by the
// remote-control relay. Sets no time limit of its own and logs nothing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/egress/websocket_bridge.hpp"

namespace larkspan::net::egress {

/// The client request: its URL, the headers added to the upgrade request and the
/// subprotocol the server's upgrade answer must select (none asked for when empty).
struct WebSocketRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string subprotocol;
};

/// A refused handshake (an HTTP answer other than the upgrade: its status and at most 256
/// body bytes as text) or any other failure (no status: a closed connection, an answer
/// that is no HTTP, an upgrade that does not select the asked subprotocol).
struct WsConnectError {
  std::optional<unsigned> status;  // set for an HTTP rejection
  std::string text;                // the body text for a rejection, else the failure's text
};

/// Connects to the URL's host and port over `proxy_url` (none: directly), adds
/// TLS for "wss" and runs the upgrade.
boost::asio::awaitable<std::expected<std::unique_ptr<WebSocket>, WsConnectError>> connect_websocket_target(
    WebSocketRequest request, std::optional<std::string> proxy_url);

}  // namespace larkspan::net::egress
