// A listen port for a test whose next start binds the port the first one recorded.
#pragma once

#include <cstdint>

namespace larkspan::testing {

/// A loopback port below the kernel's ephemeral range that nothing listens on now. A port the
/// kernel hands out (a bind to port 0, a client's source port) can be taken by any other process
/// between a stop and the next start on it; one below that range is only taken by a listener
/// that asked for it.
std::uint16_t port_for_a_restart();

}  // namespace larkspan::testing
