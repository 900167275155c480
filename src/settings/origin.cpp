#include "settings/origin.hpp"

#include <boost/url/parse.hpp>

#include "base/support/text.hpp"

namespace larkspan::settings {

namespace urls = boost::urls;

namespace {

std::string lower_host(const urls::url_view& url) {
  if (url.host_type() != urls::host_type::ipv6) return text::ascii_lower(url.encoded_host());
  std::string host(1, '[');
  host.append(text::ascii_lower(url.host_address()));
  host.push_back(']');
  return host;
}

std::uint16_t default_port(std::string_view scheme) { return scheme == "http" ? 80 : 443; }

}  // namespace

std::string origin_text(const urls::url_view& url) {
  std::string origin = text::ascii_lower(url.scheme());
  const std::uint16_t port = url.has_port() && !url.port().empty() ? url.port_number() : 0;
  const bool keep_port = url.has_port() && !url.port().empty() && port != default_port(origin);
  origin += "://";
  origin += lower_host(url);
  if (keep_port) {
    origin += ':';
    origin += std::to_string(port);
  }
  return origin;
}

bool is_loopback_host(const urls::url_view& url) {
  switch (url.host_type()) {
    case urls::host_type::ipv4:
      return url.host_ipv4_address().to_bytes()[0] == 127;
    case urls::host_type::ipv6:
      return url.host_ipv6_address().is_loopback();
    case urls::host_type::name: {
      std::string host = text::ascii_lower(url.encoded_host());
      while (!host.empty() && host.back() == '.') host.pop_back();
      return host == "localhost";
    }
    default:
      return false;
  }
}

std::optional<std::string> accepted_origin(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return std::nullopt;
  auto parsed = urls::parse_absolute_uri(trimmed);
  if (!parsed) return std::nullopt;
  const std::string scheme = text::ascii_lower(parsed->scheme());
  const bool path_ok = parsed->encoded_path().empty() || parsed->encoded_path() == "/";
  if (!parsed->has_authority() || parsed->encoded_host().empty() || parsed->has_userinfo() || !path_ok ||
      parsed->has_query() || parsed->has_fragment()) {
    return std::nullopt;
  }
  if (parsed->has_port() && (parsed->port().empty() || parsed->port_number() == 0)) return std::nullopt;
  if (scheme != "https" && !(scheme == "http" && is_loopback_host(*parsed))) return std::nullopt;
  return origin_text(*parsed);
}

}  // namespace larkspan::settings
