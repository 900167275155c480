// The origins of the maker's online service: the built-in console and API
// origins, the user's debugging override of both, and the URL tests the rest
// of the program asks before it signs a request or trusts plain HTTP.
// Called by the forwarder, the managed upstream client, the command layer and
// start-up. Never accepts an override with user info, a path or plain HTTP
// off this computer.
#pragma once

#include <boost/url/url_view.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/support/app_error.hpp"

namespace larkspan::service_identity::origins {

/// The service's host name, shown in texts that name the service.
inline constexpr std::string_view kServiceName = "larkspan.dev";
/// The built-in control-plane (web console) origin.
inline constexpr std::string_view kBuiltInControlPlane = "https://console.larkspan.dev";
/// The built-in data-plane (API) origin.
inline constexpr std::string_view kBuiltInDataPlane = "https://api.larkspan.dev";

/// The two origins in force.
struct ServiceOrigins {
  std::string control_plane;
  std::string data_plane;
};

/// Checks and normalises one origin the user typed: empty or blank gives none;
/// otherwise an absolute https URL (http only for a loopback host) with a host,
/// no user info, no path beyond "/", no query or fragment. The result is
/// "scheme://host[:port]" with scheme and host lower-cased and a default port dropped.
AppResult<std::optional<std::string>> parse_origin_override(std::string_view text);

/// The origins in force: each plane's valid override, else its built-in origin. Prepared
/// once per change of the settings.
ServiceOrigins origins_in_force();

/// The normalised origin of a URL ("scheme://host[:port]"), or none.
std::optional<std::string> origin_of(std::string_view url);

/// True when the URL's origin (scheme, host, port) equals the control-plane or the
/// data-plane origin in force (built in or overridden).
bool is_service_url(std::string_view url);

/// The same test for an origin `origin_of` gave (none: false).
bool is_service_origin(const std::optional<std::string>& origin);

/// True for an https URL, or an http URL on a service origin.
bool is_trusted_service_url(std::string_view url);

/// The URL as the service's origins judge it: a WebSocket URL ("ws", "wss") opens with an
/// HTTP request to its "http" or "https" twin, so that is the URL returned; any other URL as
/// given.
std::string http_form_of(std::string_view url);

/// True when the URL's host is this computer (this_machine::is_this_machine) or on a private network: IPv4 in
/// 10/8, 127/8, 172.16/12, 192.168/16, 169.254/16; IPv6 ::1, fc00::/7, fe80::/10;
/// or a local name ("localhost", "*.localhost", ".local", ".test", ".internal",
/// ".lan", ".home.arpa"). A URL without a host gives false.
bool is_local_host(const boost::urls::url_view& url);

/// Logs that the service origins are overridden for debugging, when they are.
void log_override();

}  // namespace larkspan::service_identity::origins
