// What the client's end of a loopback connection did when its bytes ended: closed its socket
// (it is gone), or only shut down its sending side and still reads (a half-close). The two
// look the same from the server's end, so the kernel's socket table is asked about the
// client's socket, which on loopback is on this machine too. Used by the server's client
// watch; never blocks, never reads from the connection, never fails (it says Unknown).
#pragma once

#include <cstdint>

namespace larkspan::proxy::server {

enum class PeerEnd : std::uint8_t {
  /// The client's socket is closed (no process holds it any more): the client left.
  Closed,
  /// The client's socket is still open: only its sending side was shut down.
  HalfClosed,
  /// The table could not say (not a loopback peer, or the lookup is not available).
  Unknown,
};

/// The state of the client's end of the connected TCP socket `fd`, whose reads have ended.
PeerEnd loopback_peer_end(int fd);

}  // namespace larkspan::proxy::server
