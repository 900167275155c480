/*
 * Builds outbound HTTP clients and keeps one of them for the whole process. init_or_update has
 * build_client make a client from the setting, stores it, and then records the proxy URL through
 * set_global_proxy_url. get_client hands out the stored client, or builds a temporary one while
 * none is stored. The loop check reads the recorded local port during the build, so that port
 * should be set before a client is built.
 */
#include "net/outbound_proxy/global_client.hpp"

#include <spdlog/spdlog.h>

#include <memory>

#include "base/support/guarded.hpp"
#include "base/support/text.hpp"
#include "base/support/url_read.hpp"
#include "net/outbound_proxy/http_client.hpp"

namespace larkspan::net::outbound_proxy {
namespace {

namespace hc = larkspan::http_client;

struct ClientTag;
// The global client, built by the first initialisation and replaced by later ones.
auto& client_record() { return process_wide<ClientTag, std::optional<hc::Client>>(); }

// These limits apply to explicit, system and direct clients alike, since build_client starts from
// them each time.
hc::ClientOptions global_options() {
  hc::ClientOptions options;
  options.total_timeout = std::chrono::seconds(600);
  options.connect_timeout = std::chrono::seconds(30);
  options.max_idle_connections = 10;
  options.tcp_keepalive = std::chrono::seconds(60);
  return options;
}

std::string label_of(const std::optional<std::string>& url) {
  return url ? redact_proxy_url(*url) : std::string("direct connection");
}

}  // namespace

AppResult<hc::Client> build_client(const std::optional<std::string>& proxy_url, bool http1_only) {
  auto options = global_options();
  options.http1_only = http1_only;
  if (proxy_url) {
    // Messages and logs use this shortened form, while the client itself gets the full URL with
    // any credentials.
    const auto display = redact_proxy_url(*proxy_url);
    auto parsed = url_read::absolute_uri(*proxy_url);
    if (!parsed)
      return fail(
          AppError::msg(fmt::format("Invalid proxy URL '{}': {}", display, parsed.error().message())));
    const auto scheme = text::ascii_lower(parsed->scheme());
    if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") {
      return fail(AppError::msg(
          fmt::format("Invalid proxy scheme '{}' in URL '{}'. Supported: http, https, socks5, socks5h",
                      scheme, display)));
    }
    options.proxy_mode = hc::ProxyMode::Explicit;
    options.proxy_url = *proxy_url;
    spdlog::debug("[GlobalProxy] Proxy configured: {}", display);
  } else if (self_pointing_system_proxy()) {
    options.proxy_mode = hc::ProxyMode::None;
    spdlog::warn("[GlobalProxy] System proxy points to localhost, bypassing to avoid recursion");
  } else {
    options.proxy_mode = hc::ProxyMode::System;
    spdlog::debug("[GlobalProxy] Following system proxy (no explicit proxy configured)");
  }
  auto client = hc::Client::build(std::move(options));
  if (!client) {
    if (proxy_url) {
      return fail(AppError::msg(
          fmt::format("Invalid proxy URL '{}': {}", redact_proxy_url(*proxy_url), client.error().display())));
    }
    return fail(AppError::msg(fmt::format("Failed to build HTTP client: {}", client.error().display())));
  }
  return std::move(*client);
}

AppResult<void> init_or_update(const std::optional<std::string>& proxy_url) {
  std::optional<std::string> effective;
  if (proxy_url && !text::trim(*proxy_url).empty()) effective = *proxy_url;
  const auto label = label_of(effective);
  auto client = build_client(effective);
  // The build comes before any change to the records, so a bad URL leaves the present client and
  // URL in place.
  if (!client) return fail(std::move(client.error()));

  // The test for a held client and the store happen in one update call, so the two steps are not
  // split between separate accesses to the record.
  const bool first = client_record().update([&](std::optional<hc::Client>& held) {
    if (held) return false;
    held = std::move(*client);
    return true;
  });
  if (first) {
    set_global_proxy_url(effective);
    spdlog::info("[GlobalProxy] Initialized: {}", label);
    return {};
  }
  spdlog::warn("[GlobalProxy] [GP-003] Already initialized, updating instead: {}", label);
  auto rebuilt = build_client(effective);
  if (!rebuilt) return fail(std::move(rebuilt.error()));
  client_record().set(std::move(*rebuilt));
  // The URL follows the client, so a failed rebuild above leaves the recorded URL as it was.
  set_global_proxy_url(effective);
  spdlog::info("[GlobalProxy] Applied: {}", label);
  return {};
}

hc::Client get_client() {
  if (auto held = client_record().get()) return std::move(*held);
  spdlog::warn("[GlobalProxy] [GP-004] Client not initialized, using fallback");
  // The fallback is not stored: each call builds another one until init_or_update succeeds. With
  // no explicit URL it follows the system proxy or bypasses it, as build_client decides.
  if (auto fallback = build_client(std::nullopt)) return std::move(*fallback);
  return *hc::Client::build(hc::ClientOptions{});
}

}  // namespace larkspan::net::outbound_proxy
