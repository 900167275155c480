#include "base/support/this_machine.hpp"

#include <string>

#include "base/support/text.hpp"
#include "base/support/url_normalize.hpp"

namespace larkspan::this_machine {

bool is_loopback_name(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const std::string name = text::ascii_lower(host);
  return name == "localhost" || name.ends_with(".localhost");
}

bool is_own_ipv4(const boost::urls::ipv4_address& address) {
  return address.to_bytes()[0] == 127 || address.to_uint() == 0;
}

bool is_this_machine(const boost::urls::url_view& url) {
  switch (url.host_type()) {
    case boost::urls::host_type::name: {
      const std::string host = text::ascii_lower(url.encoded_host());
      if (auto v4 = url_normalize::ipv4_shorthand(host)) return is_own_ipv4(*v4);
      return is_loopback_name(host);
    }
    case boost::urls::host_type::ipv4:
      return is_own_ipv4(url.host_ipv4_address());
    case boost::urls::host_type::ipv6: {
      const auto v6 = url.host_ipv6_address();
      if (v6.is_unspecified() || v6.is_loopback()) return true;
      if (!v6.is_v4_mapped()) return false;
      const auto b = v6.to_bytes();
      return is_own_ipv4(
          boost::urls::ipv4_address(boost::urls::ipv4_address::bytes_type{b[12], b[13], b[14], b[15]}));
    }
    default:
      return false;
  }
}

}  // namespace larkspan::this_machine
