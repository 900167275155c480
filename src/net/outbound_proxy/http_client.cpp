/*
 * Holds two process-wide values, the local proxy's port and the global client's proxy URL, and
 * answers questions that depend on them. self_pointing_system_proxy walks the environment and
 * passes each usable value to points_to_self, which compares it with the port from proxy_port.
 * redact_proxy_url works from parse_url, which copies nothing but scheme, host and port, so
 * credentials, path and query of a parsed URL cannot reach the display text.
 */
#include "net/outbound_proxy/http_client.hpp"

#include <spdlog/spdlog.h>

#include <boost/url/parse.hpp>
#include <cstdlib>
#include <utility>

#include "base/support/guarded.hpp"
#include "base/support/text.hpp"
#include "base/support/this_machine.hpp"
#include "base/support/url_normalize.hpp"
#include "base/support/url_port.hpp"
#include "base/support/url_read.hpp"

namespace larkspan::net::outbound_proxy {
namespace {

// The tags are distinct types that keep the two process_wide records apart.
struct PortTag;
struct UrlTag;
// The local proxy's port (set by every server start) and the global client's proxy URL.
auto& port_record() { return process_wide<PortTag, std::optional<std::uint16_t>>(); }
auto& url_record() { return process_wide<UrlTag, std::optional<std::string>>(); }

std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return 0;
}

/// Host and explicit port of a parsed absolute URL.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  bool has_host = false;
};

std::optional<UrlParts> parse_url(std::string_view text) {
  auto parsed = url_read::absolute_uri(text);
  if (!parsed) return std::nullopt;
  UrlParts parts;
  parts.scheme = text::ascii_lower(parsed->scheme());
  if (parsed->has_authority() && !parsed->encoded_host().empty()) {
    parts.has_host = true;
    if (parsed->host_type() == boost::urls::host_type::ipv6) {
      // The host address comes without brackets; they are put back so that a following ":port"
      // cannot be read as part of the IPv6 address.
      parts.host.push_back('[');
      parts.host.append(parsed->encoded_host_address());
      parts.host.push_back(']');
    } else {
      parts.host = std::string(parsed->encoded_host());
    }
  }
  auto port = url_port::written(*parsed);
  // The outer result is empty when the port cannot be read, which rejects the whole URL; the inner
  // one is empty when none was written, which is fine.
  if (!port) return std::nullopt;
  if (*port && **port != default_port(parts.scheme)) parts.port = **port;
  return parts;
}

}  // namespace

void set_proxy_port(std::uint16_t port) {
  // std::exchange stores the new port and returns the former value, so one update both records the
  // port and tells whether there was one before.
  const bool existed = port_record().update(
      [port](std::optional<std::uint16_t>& recorded) { return std::exchange(recorded, port).has_value(); });
  if (existed) {
    spdlog::debug("[GlobalProxy] Updated Larkspan proxy port to {}", port);
  } else {
    spdlog::debug("[GlobalProxy] Initialized Larkspan proxy port to {}", port);
  }
}

std::uint16_t proxy_port() { return port_record().get().value_or(kDefaultProxyPort); }

bool points_to_self(std::string_view text) {
  auto url = url_read::uri(text);
  if (!url) url = url_read::uri("http://" + std::string(text));
  if (!url || !url->has_authority() || url->encoded_host().empty()) return false;
  if (!this_machine::is_this_machine(*url)) return false;
  auto port = url_port::written(*url);
  if (!port || !*port || **port == default_port(text::ascii_lower(url->scheme()))) return false;
  return **port == proxy_port();
}

std::string redact_proxy_url(std::string_view url) {
  if (auto parts = parse_url(url)) {
    std::string out = parts->scheme + "://" + parts->host;
    if (parts->port) out.append(":").append(std::to_string(*parts->port));
    return out;
  }
  if (url.size() <= 20) return std::string(url);
  std::size_t cut = 20;
  while (cut > 0 && (static_cast<unsigned char>(url[cut]) & 0xC0) == 0x80) --cut;
  return std::string(url.substr(0, cut)) + "...";
}

std::optional<std::string> self_pointing_system_proxy() {
  for (const char* name :
       {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    const std::string_view v = value;
    // Unset, blank and non-UTF-8 values are passed over, and the search goes on with the next
    // name. The match is returned as a copy, independent of the environment's storage.
    if (!text::is_valid_utf8(v)) continue;
    const auto trimmed = text::trim(v);
    if (trimmed.empty()) continue;
    if (points_to_self(trimmed)) return std::string(trimmed);
  }
  return std::nullopt;
}

std::optional<std::string> global_proxy_url() { return url_record().get(); }

void set_global_proxy_url(std::optional<std::string> url) { url_record().set(std::move(url)); }

}  // namespace larkspan::net::outbound_proxy
