/*
 * Turns URL text into one normal form. The parse function reads the text through url_read, lets
 * url_port refuse a bad port, then edits its own copy in order: port, scheme, host, path. The
 * scheme goes first because the host and path steps depend on whether it is special. For a special
 * scheme, ipv4_shorthand splits a host name at its dots and parse_ipv4_part reads each number.
 */
#include "base/support/url_normalize.hpp"

#include <array>
#include <boost/url/parse.hpp>
#include <cstdint>
#include <optional>

#include "base/support/text.hpp"
#include "base/support/url_port.hpp"
#include "base/support/url_read.hpp"

namespace larkspan::url_normalize {
namespace {

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

// The prefix picks the base, so "0x7f" and "0177" both give 127, while "08" gives none, since 8 is
// no octal digit.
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
    // Checked after each digit, so value cannot overflow 64 bits however long the part is.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<boost::urls::ipv4_address> ipv4_shorthand(std::string_view host) {
  if (host.empty()) return std::nullopt;
  if (host.back() == '.') host.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const auto dot = host.find('.', start);
    if (count == numbers.size()) return std::nullopt;
    auto number = parse_ipv4_part(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (!number) return std::nullopt;
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills all the bytes the others leave: with two numbers the limit is 1 << 24,
  // and 127.1 becomes 1 + (127 << 24), which is 127.0.0.1.
  const std::uint64_t last_limit = 1ull << (8 * (5 - count));
  if (numbers[count - 1] >= last_limit) return std::nullopt;
  std::uint64_t address = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return boost::urls::ipv4_address(static_cast<boost::urls::ipv4_address::uint_type>(address));
}

AppResult<boost::urls::url> parse(std::string_view text) {
  auto parsed = url_read::uri(text);
  if (!parsed) return fail(AppError::msg(parsed.error().message()));
  // A port past 65535 makes the URL invalid, as a browser reads it.
  if (auto port = url_port::written(*parsed); !port) return fail(std::move(port.error()));
  boost::urls::url url(*parsed);
  // A ":" with no digits after it writes no port.
  if (url.has_port() && url.port().empty()) url.remove_port();
  url.normalize_scheme();
  // A copy, since the setters below can move the buffer that url.scheme() views.
  const std::string scheme(url.scheme());
  if (url.has_authority() && url.host_type() == boost::urls::host_type::name) {
    std::string host = text::ascii_lower(url.encoded_host());
    if (is_special(scheme)) {
      if (auto v4 = ipv4_shorthand(host)) {
        url.set_host_ipv4(*v4);
        // An empty host tells the step below that the address is already set.
        host.clear();
      }
    }
    if (!host.empty()) url.set_encoded_host(host);
  }
  if (is_special(scheme) && url.has_authority() && url.encoded_path().empty()) url.set_encoded_path("/");
  url.normalize_path();
  return url;
}

}  // namespace larkspan::url_normalize
