// The user's outbound proxy per egress route: which switch applies to a URL, and
// the validated, normalised proxy address of a route. Read by the upstream client
// selection, the egress shim's route and the egress status. Never shows a
// proxy's user name or password in a text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/support/app_error.hpp"

namespace larkspan::settings {
struct EgressProxySettings;
}

namespace larkspan::net::egress {

enum class EgressRoute : std::uint8_t { Openai = 0, Relay = 1 };

inline constexpr std::string_view kNoProxyList = "localhost,127.0.0.1,::1";

using TextResult = AppResult<std::optional<std::string>>;

/// False only for URLs whose host is one of the OpenAI/ChatGPT domains or under them.
bool is_non_openai_url(std::string_view url);
inline EgressRoute route_for(std::string_view url) {
  return is_non_openai_url(url) ? EgressRoute::Relay : EgressRoute::Openai;
}

bool supported_proxy_scheme(std::string_view scheme);
std::optional<std::string> parse_proxy_url(std::string_view text);
/// The normalised URL (empty for a blank text) or the error (its text for the user).
AppResult<std::string> validate_proxy_url(std::string_view text);

/// The user's proxy for a route from the given settings ("socks5://" used as "socks5h://").
TextResult configured_proxy_url(EgressRoute route, const settings::EgressProxySettings& settings);
/// The same from the current settings.
TextResult configured_proxy_url(EgressRoute route);

/// True when the user's proxy is switched on for OpenAI traffic, parses and does
/// not point at this program (such a proxy is logged as a warning).
bool via_user_proxy(const settings::EgressProxySettings& settings);

}  // namespace larkspan::net::egress
