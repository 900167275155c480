// Remote control's build settings: the pairing token's tag (also the relay
// subprotocol name), the default relay origin and the relay's retired web-client
// origin. Read by the key, configuration and relay code; never changed at run time.
#pragma once

#include <string_view>

namespace larkspan::remote {

/// Three lower-case letters; the token prefix is the tag, "1" and ".".
inline constexpr std::string_view kTokenTag = "lks";
inline constexpr std::string_view kTokenPrefix = "lks1.";
/// The WebSocket subprotocol name: the token prefix without its dot.
inline constexpr std::string_view kSubprotocol = "lks1";

/// The relay service's origin when the configuration names none.
inline constexpr std::string_view kDefaultRelayOrigin = "https://relay.larkspan.app";
/// The relay's former web-client origin; a stored endpoint equal to it means the default.
inline constexpr std::string_view kRetiredWebOrigin = "https://remote.larkspan.app";

}  // namespace larkspan::remote
