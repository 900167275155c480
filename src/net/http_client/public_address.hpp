// The one rule for outgoing connections that must stay off this computer and off
// private networks (downloads named by outside answers, origins taken from a
// service): the address a host names or resolves to, read as the system's
// resolver reads it. Used by the client's socket guard and by callers that check
// a host before a proxy carries the connection; never resolves without a limit.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace larkspan::http_client {

/// True for a public unicast address: IPv4 (also the IPv4 inside a mapped or
/// compatible IPv6) outside the unspecified, private, shared, loopback,
/// link-local, protocol-assignment, documentation and benchmark blocks and below
/// multicast; IPv6 only inside 2000::/3 and there outside 2001::/23,
/// 2001:db8::/32, 2002::/16 and 3fff::/20.
bool is_public_address(const boost::asio::ip::address& address);

/// The same for a socket address (AF_INET or AF_INET6); false for any other family.
bool is_public_address(const sockaddr* address);

/// The address a URL host names without a lookup, read as the resolver reads it:
/// an IPv6 literal (with or without brackets) or IPv4 in every form `inet_aton`
/// takes ("2130706433", "0x7f000001", "127.1", "0177.0.0.1"). None for a name.
std::optional<boost::asio::ip::address> numeric_host(std::string_view host);

/// Why a name lookup gave no addresses: it took longer than its limit, or the resolver's error.
struct LookupFailure {
  bool timed_out = false;
  std::string message;
};

/// Looks a host up with a time limit; every address it names (possibly none).
boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::address>, LookupFailure>> resolve_within(
    std::string host, std::uint16_t port, std::chrono::milliseconds limit);

/// The refusal of `check_public_host`.
inline constexpr std::string_view kLocalAddressRefused =
    "the address is on this computer or a private network";

/// Refuses a host that is "localhost" (or below it), that names a non-public
/// address, or whose name resolves (within 5 s) to any non-public address; a
/// lookup that fails or times out is a refusal too. Otherwise the addresses found.
boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::address>, std::string>> check_public_host(
    std::string host, std::uint16_t port);

}  // namespace larkspan::http_client
