// The WebSocket byte-stream bridge: turns a connected WebSocket into an ordinary
// byte stream (each chunk one binary message, at most 16 KiB) for the managed
// tunnel. One pump task per bridge; failures only end the pump.
#pragma once

#include <boost/beast/websocket/stream.hpp>

#include "net/egress/byte_stream.hpp"

namespace larkspan::net::egress {

using WebSocket = boost::beast::websocket::stream<BoxedStream>;

/// The caller's end of a pipe whose other end the spawned pump joins to the WebSocket.
BoxedStream websocket_byte_stream(WebSocket websocket);

}  // namespace larkspan::net::egress
