// Removes secrets from texts before they are logged, shown or stored: the local route
// token, bearer credentials and API keys. Pure functions of the text; they never log
// what they remove.
#pragma once

#include <string>
#include <string_view>

namespace larkspan::redact {

/// The fixed ten-character prefix of every route token (`RouteToken`): the token is this
/// prefix followed by 64 hexadecimal digits. Creation, checks and redaction all use it.
inline constexpr std::string_view kRouteTokenPrefix = "lkdev_rtk_";

/// Length of a route token: the prefix and 64 hexadecimal digits.
inline constexpr std::size_t kRouteTokenLength = 74;

/// What a removed secret is replaced by.
inline constexpr std::string_view kRedacted = "<redacted>";

/// True when `text` has the route-token form (prefix + 64 hex digits, either case).
bool is_route_token(std::string_view text);

/// Every run after "/u/" up to white space, "/", a quote or a backquote (or the end) is
/// replaced by the prefix followed by "<redacted>". An empty run is left alone.
std::string route_tokens(std::string_view text);

/// Route tokens after "/u/" (as `route_tokens`) and bare ones (the prefix followed by token
/// characters, as `secrets` finds them): for request paths, which may hold one anywhere.
std::string route_tokens_anywhere(std::string_view text);

/// Only the first credential in a route URL path: the run after the first "/u/" up to the
/// next "/" (or the end) becomes "<redacted>" (no prefix kept). For URLs in log lines.
std::string first_route_token(std::string_view text);

/// Everything a log or stored text must not hold: route tokens (in paths and bare),
/// "Bearer" credentials, "sk-" style keys, key/api_key/apikey/access_token query values
/// and x-api-key / x-goog-api-key / api-key header or field values.
std::string secrets(std::string_view text);

}  // namespace larkspan::redact
