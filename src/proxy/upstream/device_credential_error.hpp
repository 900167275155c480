// The upstream attempt's handling of the maker's service refusing this
// device: a binding, signature or revocation code ends the connection and
// replaces the service's error body with a text the user can act on; any other
// reply corrects the signing clock from the service's time. Called by the
// attempt for 401/403 replies of a service origin; never logs the body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "net/http_client/http_client.hpp"

namespace larkspan::proxy::upstream {

/// The replacement error body for a rejection that ends the device's connection
/// ({"error":{"message","type","code"}}), or none (after applying the server time).
std::optional<std::string> device_credential_error(std::uint16_t status,
                                                   const ::larkspan::http_client::Headers& headers,
                                                   const std::optional<std::string>& body);

}  // namespace larkspan::proxy::upstream
