/*
 * Decides whether a host refers to this computer. URLs and bare host texts are sorted into names,
 * IPv4 and IPv6, and all numeric forms end in the same IPv4 and IPv6 rules, so both entry points
 * agree on an address.
 */
#include "base/support/this_machine.hpp"

#include <boost/url/ipv6_address.hpp>
#include <string>

#include "base/support/text.hpp"
#include "base/support/url_normalize.hpp"

namespace larkspan::this_machine {

bool is_loopback_name(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const std::string name = text::ascii_lower(host);
  // The leading dot matters: "app.localhost" matches, "mylocalhost" does not.
  return name == "localhost" || name.ends_with(".localhost");
}

bool is_named_loopback(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

bool is_own_ipv4(const boost::urls::ipv4_address& address) {
  return address.to_bytes()[0] == 127 || address.to_uint() == 0;
}

namespace {

bool is_own_ipv6(const boost::urls::ipv6_address& v6) {
  if (v6.is_unspecified() || v6.is_loopback()) return true;
  if (!v6.is_v4_mapped()) return false;
  // A mapped address keeps its IPv4 part in the last four bytes: ::ffff:7f00:1 gives 127.0.0.1.
  const auto b = v6.to_bytes();
  return is_own_ipv4(
      boost::urls::ipv4_address(boost::urls::ipv4_address::bytes_type{b[12], b[13], b[14], b[15]}));
}

bool is_own_host_name(std::string_view encoded_host) {
  const std::string host = text::ascii_lower(encoded_host);
  // Numeric forms are tried first, and once one is read the address alone decides.
  if (auto v4 = url_normalize::ipv4_shorthand(host)) return is_own_ipv4(*v4);
  return is_loopback_name(host);
}

}  // namespace

bool is_this_machine(const boost::urls::url_view& url) {
  switch (url.host_type()) {
    case boost::urls::host_type::name:
      return is_own_host_name(url.encoded_host());
    case boost::urls::host_type::ipv4:
      return is_own_ipv4(url.host_ipv4_address());
    case boost::urls::host_type::ipv6:
      return is_own_ipv6(url.host_ipv6_address());
    default:
      return false;
  }
}

bool is_this_machine_host(std::string_view host) {
  if (host.starts_with('[')) {
    // Also turns away a lone "[", so the length minus 2 below cannot wrap around.
    if (!host.ends_with(']')) return false;
    auto v6 = boost::urls::parse_ipv6_address(host.substr(1, host.size() - 2));
    return v6 && is_own_ipv6(*v6);
  }
  return is_own_host_name(host);
}

}  // namespace larkspan::this_machine
