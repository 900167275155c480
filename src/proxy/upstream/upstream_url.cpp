#include "proxy/upstream/upstream_url.hpp"

#include <arpa/inet.h>

#include <boost/url/parse.hpp>
#include <vector>

#include "base/support/text.hpp"
#include "base/support/url_port.hpp"
#include "base/support/url_read.hpp"

namespace larkspan::proxy::upstream {
namespace {

constexpr std::string_view kInvalid = "Upstream URL is invalid";
constexpr std::string_view kScheme = "Upstream URL must use http or https";
constexpr std::string_view kNoHost = "Upstream URL is missing a host";
constexpr std::string_view kLinkLocal = "Upstream URL cannot target a link-local or metadata address";

std::optional<std::uint64_t> parse_part(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
    if (part.empty()) return 0;  // "0x" alone is zero
  } else if (part.size() > 1 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    value = value * base + digit;
    if (value > 0xFFFFFFFFull * 256) return value;  // already out of range; stop growing
  }
  return value;
}

}  // namespace

std::optional<Ipv4> parse_numeric_ipv4(std::string_view host, bool* invalid) {
  if (invalid) *invalid = false;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();  // one trailing dot
  if (parts.empty() || parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> values;
  for (auto p : parts) {
    auto v = parse_part(p);
    if (!v) return std::nullopt;  // not a numeric host: a domain name
    values.push_back(*v);
  }
  for (std::size_t i = 0; i + 1 < values.size(); ++i) {
    if (values[i] > 255) {
      if (invalid) *invalid = true;
      return std::nullopt;
    }
  }
  const std::uint64_t limit = 1ull << (8 * (5 - values.size()));
  if (values.back() >= limit) {
    if (invalid) *invalid = true;
    return std::nullopt;
  }
  std::uint64_t address = values.back();
  for (std::size_t i = 0; i + 1 < values.size(); ++i) address += values[i] << (8 * (3 - i));
  return Ipv4{static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
              static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
}

std::optional<Ipv6> parse_ipv6(std::string_view text) {
  std::string s(text);
  auto pct = s.find('%');
  if (pct != std::string::npos) s.resize(pct);
  Ipv6 out{};
  if (inet_pton(AF_INET6, s.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

std::optional<IpAddress> literal_host_address(std::string_view host, bool* invalid) {
  if (invalid) *invalid = false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto v6 = parse_ipv6(host.substr(1, host.size() - 2));
    if (!v6) {
      if (invalid) *invalid = true;
      return std::nullopt;
    }
    return IpAddress(*v6);
  }
  if (auto v4 = parse_numeric_ipv4(host, invalid)) return IpAddress(*v4);
  return std::nullopt;
}

std::optional<std::string> reject_link_local(const IpAddress& address) {
  auto v4_link_local = [](const std::uint8_t* a) { return a[0] == 169 && a[1] == 254; };
  if (auto* v4 = std::get_if<Ipv4>(&address)) {
    if (v4_link_local(v4->data())) return std::string(kLinkLocal);
    return std::nullopt;
  }
  const auto& a = std::get<Ipv6>(address);
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return std::string(kLinkLocal);
  bool first80_zero = true;
  for (int i = 0; i < 10; ++i) first80_zero &= a[i] == 0;
  if (first80_zero) {
    const bool mapped = a[10] == 0xFF && a[11] == 0xFF;
    const bool compatible = a[10] == 0 && a[11] == 0;
    if ((mapped || compatible) && v4_link_local(a.data() + 12)) return std::string(kLinkLocal);
  }
  return std::nullopt;
}

namespace {

std::optional<std::string> check_upstream_url(std::string_view url) {
  std::string_view trimmed = text::trim(url);
  auto parsed = url_read::uri(trimmed);
  if (!parsed || !url_port::in_range(*parsed)) return std::string(kInvalid);
  std::string scheme = text::ascii_lower(parsed->scheme());
  if (scheme != "http" && scheme != "https") return std::string(kScheme);
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return std::string(kNoHost);
  if (parsed->host_type() == boost::urls::host_type::ipv6 ||
      parsed->host_type() == boost::urls::host_type::ipvfuture) {
    std::string literal(parsed->host_address());
    if (literal.size() >= 2 && literal.front() == '[') literal = literal.substr(1, literal.size() - 2);
    auto v6 = parse_ipv6(literal);
    if (!v6) return std::string(kInvalid);
    return reject_link_local(IpAddress(*v6));
  }
  // The decoded host: percent-escapes cannot hide a numeric address.
  std::string host = parsed->host();
  bool invalid = false;
  auto address = literal_host_address(host, &invalid);
  if (invalid) return std::string(kInvalid);
  if (address) return reject_link_local(*address);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> validate_upstream_url(std::string_view url) {
  // Every request asks about its provider's address, nearly always the one it asked about
  // last: the last address that passed, per thread, passes without being parsed again.
  thread_local std::string last_accepted;
  if (!last_accepted.empty() && url == last_accepted) return std::nullopt;
  auto problem = check_upstream_url(url);
  if (!problem) last_accepted.assign(url);
  return problem;
}

}  // namespace larkspan::proxy::upstream
