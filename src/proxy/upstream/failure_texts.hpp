// Texts of failed upstream sends and of error envelopes inside 2xx replies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/http_client/http_client.hpp"
#include "proxy/core/proxy_error.hpp"

namespace larkspan::proxy::upstream {

/// `Timeout` "Upstream request timed out: {}", `ForwardFailed` "Upstream connection
/// failed: {}" or "Failed to send the upstream request: {}".
ProxyError send_error_text(const ::larkspan::http_client::TransportError& error);

/// "{type}: {message}" of an error envelope in a JSON body; none otherwise.
std::optional<std::string> error_envelope_text(std::string_view body);

}  // namespace larkspan::proxy::upstream
