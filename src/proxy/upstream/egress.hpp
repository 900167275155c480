// Outbound proxy settings per route: which switch applies to a URL, validation
// and normalisation of the proxy address, the proxy applied to client options
// and to child-process environments, and the pieces of the proxy detection
// dialog. Never shows a proxy's user name or password in a text.
#pragma once

#include "http_client/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace larkspan::settings {
struct EgressProxySettings;
}

namespace larkspan::proxy::upstream::egress {

enum class EgressRoute : std::uint8_t { Openai = 0, Relay = 1 };

inline constexpr std::string_view kNoProxyList = "localhost,127.0.0.1,::1";

using TextResult = std::expected<std::optional<std::string>, std::string>;

/// False only for URLs whose host is one of the OpenAI/ChatGPT domains or under them.
bool is_non_openai_url(std::string_view url);
inline EgressRoute route_for(std::string_view url) { return is_non_openai_url(url) ? EgressRoute::Relay : EgressRoute::Openai; }

std::optional<std::string> parse_proxy_url(std::string_view text);
/// The normalised URL (empty for a blank text) or the error text.
std::expected<std::string, std::string> validate_proxy_url(std::string_view text);

/// The user's proxy for a route from the given settings ("socks5://" used as "socks5h://").
TextResult configured_proxy_url(EgressRoute route, const settings::EgressProxySettings& settings);
/// The same from the current settings.
TextResult configured_proxy_url(EgressRoute route);
/// The proxy requests on this route must use (the managed tunnel's local shim is
/// not part of this build; the configured proxy applies).
TextResult effective_proxy_url(EgressRoute route);
bool is_direct(EgressRoute route);

/// Client options with the route's effective proxy applied (never the system proxy).
std::expected<::larkspan::http_client::ClientOptions, std::string> apply_to_client_options(::larkspan::http_client::ClientOptions options,
                                                                                EgressRoute route);
/// The same with an explicit proxy URL (none: direct).
std::expected<::larkspan::http_client::ClientOptions, std::string> apply_proxy(::larkspan::http_client::ClientOptions options,
                                                                    const std::optional<std::string>& proxy_url);

/// Proxy variables of a child process for a URL (empty without a URL).
std::map<std::string, std::string> proxy_env(const std::optional<std::string>& url);

struct ProxyInput {
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::string password;
};

std::expected<ProxyInput, std::string> normalize_proxy_input(std::string_view address, std::string_view username,
                                                             std::string_view password);
std::expected<std::string, std::string> compose_proxy_url(std::string_view scheme, const ProxyInput& input);
std::string percent_decode(std::string_view text);

struct ProxyProbeResult {
  bool ok = false;
  std::optional<std::uint64_t> latency_ms;
  std::optional<std::string> error_kind;  // "timeout", "unreachable", "other"
  std::optional<std::string> error;
};

/// Probes one candidate proxy with a GET of `target_url`.
boost::asio::awaitable<ProxyProbeResult> detect_proxy(std::string proxy_url, std::string target_url);

}  // namespace larkspan::proxy::upstream::egress
