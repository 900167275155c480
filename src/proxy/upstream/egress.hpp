// Outbound proxy settings per route: which switch applies to a URL, validation
// and normalisation of the proxy address, the proxy applied to client options
// and to child-process environments, and the pieces of the proxy detection
// dialog. Never shows a proxy's user name or password in a text.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "codex/cli/run_command.hpp"
#include "net/egress/proxy_address.hpp"
#include "net/http_client/http_client.hpp"

namespace larkspan::proxy::upstream {

using ::larkspan::net::egress::configured_proxy_url;
using ::larkspan::net::egress::EgressRoute;
using ::larkspan::net::egress::is_non_openai_url;
using ::larkspan::net::egress::kNoProxyList;
using ::larkspan::net::egress::parse_proxy_url;
using ::larkspan::net::egress::route_for;
using ::larkspan::net::egress::validate_proxy_url;

/// A proxy address (none: direct) or the failure shown to the user.
using TextResult = AppResult<std::optional<std::string>>;

/// The proxy requests on this route must use: on the OpenAI route while an
/// egress binding is in force, the local egress shim's address; else the configured proxy.
TextResult effective_proxy_url(EgressRoute route);
/// The proxy handed to Codex's child processes: the shim's address while a binding
/// is in force or a proxy is configured for OpenAI traffic; else none.
TextResult effective_proxy_url_for_child();
bool is_direct(EgressRoute route);

/// Client options with the route's effective proxy applied (never the system proxy).
AppResult<::larkspan::http_client::ClientOptions> apply_to_client_options(
    ::larkspan::http_client::ClientOptions options, EgressRoute route);
/// The same with an explicit proxy URL (none: direct).
AppResult<::larkspan::http_client::ClientOptions> apply_proxy(::larkspan::http_client::ClientOptions options,
                                                              const std::optional<std::string>& proxy_url);

/// Proxy variables of a child process for a URL (empty without a URL).
std::map<std::string, std::string> proxy_env(const std::optional<std::string>& url);

/// Appends a child's proxy variables to `env`: for the relay route its effective
/// proxy, otherwise (Codex's app-server and command-line tool) the child form of
/// the OpenAI route. Without a proxy `env` is left as it is, so proxy variables of
/// this program's own environment stay. A failure means the child must not start.
AppResult<void> child_proxy_env(::larkspan::codex_cli::EnvList& env, bool relay);
/// `child_proxy_env` for the OpenAI route, in the form the Codex launchers take.
::larkspan::codex_cli::ChildEnvPreparer codex_child_env();

struct ProxyInput {
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::string password;
};

AppResult<ProxyInput> normalize_proxy_input(std::string_view address, std::string_view username,
                                            std::string_view password);
AppResult<std::string> compose_proxy_url(std::string_view scheme, const ProxyInput& input);
std::string percent_decode(std::string_view text);

struct ProxyProbeResult {
  bool ok = false;
  std::optional<std::uint64_t> latency_ms;
  std::optional<std::string> error_kind;  // "timeout", "unreachable", "other"
  std::optional<std::string> error;
};

/// Probes one candidate proxy with a GET of `target_url`.
boost::asio::awaitable<ProxyProbeResult> detect_proxy(std::string proxy_url, std::string target_url);

}  // namespace larkspan::proxy::upstream
