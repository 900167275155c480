// Upstream URL rules: a provider URL the user typed must be http(s) with a host
// and must not name a link-local (cloud metadata) address. Numeric host forms
// ("2852039166", "0xA9FEA9FE", "169.254.43518") are read as the addresses they are
// before the check. No name resolution here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace larkspan::proxy::upstream {

using Ipv4 = std::array<std::uint8_t, 4>;
using Ipv6 = std::array<std::uint8_t, 16>;
using IpAddress = std::variant<Ipv4, Ipv6>;

/// Nothing when acceptable, else one of the fixed texts.
std::optional<std::string> validate_upstream_url(std::string_view url);

/// "Upstream URL cannot target a link-local or metadata address" for 169.254.0.0/16,
/// fe80::/10 and IPv4-mapped/compatible forms of the former.
std::optional<std::string> reject_link_local(const IpAddress& address);

/// Reads a URL host as an IPv4 address the way URL parsers and resolvers do:
/// one to four dot-separated parts, each decimal, octal ("0" prefix) or
/// hexadecimal ("0x"), the last part filling the remaining bytes. None when the
/// host is not numeric; an out-of-range numeric host also gives none with
/// `invalid` set.
std::optional<Ipv4> parse_numeric_ipv4(std::string_view host, bool* invalid = nullptr);

/// An IPv6 literal (without brackets).
std::optional<Ipv6> parse_ipv6(std::string_view text);

/// The address a URL host names literally (bracketed IPv6 or any IPv4 form).
std::optional<IpAddress> literal_host_address(std::string_view host, bool* invalid = nullptr);

}  // namespace larkspan::proxy::upstream
