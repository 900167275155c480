/*
 * Builds normalised origin text along two paths: origin_text starts from an already parsed URL,
 * while accepted_origin starts from typed text and narrows it by trimming, parse_bare_origin and
 * then the port and scheme checks.
 */
#include "settings/origin.hpp"

#include <fmt/format.h>

#include "base/support/text.hpp"
#include "base/support/this_machine.hpp"
#include "base/support/url_port.hpp"

namespace larkspan::settings {

namespace urls = boost::urls;

namespace {

std::string lower_host(const urls::url_view& url) {
  if (url.host_type() != urls::host_type::ipv6) return text::ascii_lower(url.encoded_host());
  // The brackets are put back so that a port stays separable from the address, as in [::1]:8080.
  std::string host(1, '[');
  host.append(text::ascii_lower(url.host_address()));
  host.push_back(']');
  return host;
}

}  // namespace

std::optional<std::string> origin_text(const urls::url_view& url) {
  const auto port = url_port::written(url);
  if (!port) return std::nullopt;
  std::string origin = text::ascii_lower(url.scheme());
  // Computed while origin still holds the bare scheme. Port 443 is kept for http and dropped for
  // https; with no written port, none is added.
  const bool keep_port = *port && **port != (origin == "http" ? 80 : 443);
  origin += "://";
  origin += lower_host(url);
  if (keep_port) origin += fmt::format(":{}", **port);
  return origin;
}

bool is_loopback_host(const WebUrl& url) { return this_machine::is_this_machine_host(url.host); }

std::optional<WebUrl> parse_bare_origin(std::string_view text) {
  auto url = parse_web_url(text);
  if (!url || url->has_credentials || !url->root_path || url->has_query || url->has_fragment)
    return std::nullopt;
  return url;
}

std::optional<std::string> accepted_origin(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return std::nullopt;
  auto url = parse_bare_origin(trimmed);
  if (!url || url->port == 0) return std::nullopt;
  if (url->scheme != "https" && !is_loopback_host(*url)) return std::nullopt;
  return url->origin();
}

}  // namespace larkspan::settings
