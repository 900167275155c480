#include "net/egress/url_normalize.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/url/parse.hpp>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/support/text.hpp"
#include "base/support/url_port.hpp"
#include "base/support/url_read.hpp"

namespace larkspan::net::egress {
namespace {

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

std::optional<std::uint64_t> parse_ipv4_part(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
    if (part.empty()) return 0;
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = -1;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    if (digit < 0 || digit >= base) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return value;
}

// The WHATWG IPv4 reading of a host; none when the host is no IPv4 form.
std::optional<std::string> whatwg_ipv4(std::string_view host) {
  if (host.empty()) return std::nullopt;
  if (host.back() == '.') host.remove_suffix(1);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.empty() || parts.size() > 4) return std::nullopt;
  // Only a host whose last part is numeric is an IPv4 address.
  if (!parse_ipv4_part(parts.back())) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = parse_ipv4_part(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t last_limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= last_limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255, (address >> 8) & 255,
                     address & 255);
}

}  // namespace

AppResult<boost::urls::url> parse_url(std::string_view text) {
  auto parsed = url_read::uri(text);
  if (!parsed) return fail(AppError::msg(parsed.error().message()));
  // A port past 65535 makes the URL invalid, as a browser reads it.
  if (auto port = url_port::written(*parsed); !port) return fail(std::move(port.error()));
  boost::urls::url url(*parsed);
  // A ":" with no digits after it writes no port.
  if (url.has_port() && url.port().empty()) url.remove_port();
  url.normalize_scheme();
  const std::string scheme(url.scheme());
  if (url.has_authority() && url.host_type() == boost::urls::host_type::name) {
    std::string host = text::ascii_lower(url.encoded_host());
    if (is_special(scheme)) {
      if (auto v4 = whatwg_ipv4(host)) {
        url.set_host_ipv4(*boost::urls::parse_ipv4_address(*v4));
        host.clear();
      }
    }
    if (!host.empty()) url.set_encoded_host(host);
  }
  if (is_special(scheme) && url.has_authority() && url.encoded_path().empty()) url.set_encoded_path("/");
  url.normalize_path();
  return url;
}

}  // namespace larkspan::net::egress
