// The local access control of the proxy: loopback Host, no browser Origin,
// and the route token from the "/u/<token>" path prefix or the
// "x-lk-dev-token: Bearer <token>" header, compared in constant time.
// Never logs, stores or echoes a token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/core/http_types.hpp"
#include "proxy/core/ui_language.hpp"

namespace larkspan::proxy::server {

/// English rejection text of the access control (request extension read by the access log).
struct AccessRejection {
  std::string text;
};

/// Marker of a reply given by the no-route answer (read by the access log).
struct RouteUnmatched {};

/// Host header check: 127.0.0.1, [::1] or an IPv4 address 127.x.y.z, port ignored.
bool is_loopback_host(const core::Headers& headers);

/// The token and the rest of a "/u/<token>/rest" path; none for an empty token.
struct PathToken {
  std::string_view token;
  std::string_view rest;
};
std::optional<PathToken> path_route_token(std::string_view path);

/// The token of an "x-lk-dev-token" value "Bearer <token>" (scheme in any case).
std::optional<std::string_view> bearer_token(std::string_view value);

/// Compares over the longer length without an early exit.
bool tokens_equal(std::string_view a, std::string_view b);

/// The access-control rejection reply: Cache-Control no-store, JSON
/// {"error":{"type":"local_proxy_access_denied","message":text}}, AccessRejection.
core::Reply access_denied_response(std::uint16_t status, std::string_view text);
/// The 401 reply with the message in the given language (AccessRejection stays English).
core::Reply unauthorized_response(core::LanguageIndex index);

/// The outcome of the access control for one request.
struct AccessDecision {
  std::optional<core::Reply> rejection;  // set when refused
  bool token_from_path = false;
  std::string_view rest;  // the path after the token prefix when it came from the path
};

/// Runs host, origin and token checks in that order on a request whose
/// `path` is the path without query.
AccessDecision check_access(const core::Request& request, std::string_view route_token);

/// Rewrites the request's path and target after a path token: the rest, and
/// the query when the request had one.
void strip_route_prefix(core::Request& request, std::string_view rest);

}  // namespace larkspan::proxy::server
