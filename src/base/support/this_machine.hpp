// "This machine" in an address: the one reading behind every check that refuses or notices an
// address of this computer (a proxy address that would lead back to the program's own port, an
// exit proxy of an egress binding, a name a fetch of the public internet must not reach).
#pragma once

#include <boost/url/ipv4_address.hpp>
#include <boost/url/url_view.hpp>
#include <string_view>

namespace larkspan::this_machine {

/// "localhost" or a name under it ("app.localhost"), in any letter case, trailing dots aside
/// ("localhost." is the same name).
bool is_loopback_name(std::string_view host);

/// Exactly "localhost", "127.0.0.1" or "[::1]" as a URL writes the host: the three names the
/// narrower rules accept for plain http (a mirror, a gateway, an origin, an invitation link),
/// where any other form of this machine is refused.
bool is_named_loopback(std::string_view host);

/// 127.0.0.0/8, or 0.0.0.0 (a connection to it reaches this machine).
bool is_own_ipv4(const boost::urls::ipv4_address& address);

/// The URL's host is this machine: a loopback name, an IPv4 address of this machine in any form
/// a resolver reads (127.1, 2130706433, 0x7f.0.0.1), ::1, ::, or the IPv4-mapped form of an
/// IPv4 address of this machine ([::ffff:127.0.0.1], [::ffff:0.0.0.0]).
bool is_this_machine(const boost::urls::url_view& url);

/// The same reading of a host as a URL writes it: a name, an IPv4 address in any of those
/// forms, or an IPv6 address in brackets ("[::1]", "[::ffff:7f00:1]").
bool is_this_machine_host(std::string_view host);

}  // namespace larkspan::this_machine
