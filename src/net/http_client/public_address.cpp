/*
 * Decides whether an address or host lies on the public internet. Both is_public_address overloads
 * reduce their input to bytes in network order and leave the verdict to v4_public or v6_public.
 * check_public_host first tries numeric_host, then the local names, and only then a lookup through
 * resolve_within, and it judges every address found by the same rule. The functions share no
 * state; the two coroutines take the host by value, so the text outlives their suspensions.
 */
#include "net/http_client/public_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>

#include "base/support/this_machine.hpp"

namespace larkspan::http_client {
namespace asio = boost::asio;

namespace {

bool v4_public(const std::uint8_t* a) {
  const std::uint32_t x =
      (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
  struct Net {
    std::uint32_t base;
    int bits;
  };
  // Each base must have no bits set beyond its prefix, or the comparison below could not succeed.
  // Prefix lengths must be 1 to 32, because a length of 0 would shift a 32-bit value by 32, which
  // is undefined.
  static constexpr Net kRefused[] = {{0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},
                                     {0xA9FE0000, 16}, {0xAC100000, 12}, {0xC0000000, 24}, {0xC0000200, 24},
                                     {0xC0586300, 24}, {0xC0A80000, 16}, {0xC6120000, 15}, {0xC6336400, 24},
                                     {0xCB007100, 24}};
  for (auto n : kRefused) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - n.bits);
    if ((x & mask) == n.base) return false;
  }
  return x < 0xE0000000u;
}

bool v6_public(const std::array<std::uint8_t, 16>& a) {
  bool leading_zero = true;
  for (int i = 0; i < 10; ++i) leading_zero = leading_zero && a[i] == 0;
  // IPv4-compatible and IPv4-mapped forms carry an IPv4 address: that one decides.
  if (leading_zero && ((a[10] == 0 && a[11] == 0) || (a[10] == 0xFF && a[11] == 0xFF)))
    return v4_public(a.data() + 12);
  // The top three bits must be 001. Unique local (fc00::/7), link-local (fe80::/10) and multicast
  // (ff00::/8) addresses all start with 111 and end here.
  if ((a[0] & 0xE0) != 0x20) return false;                                         // 2000::/3
  if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0d && a[3] == 0xb8) return false;  // 2001:db8::/32
  // A /23 takes seven bits of the third byte, so both 00 and 01 there are refused.
  if (a[0] == 0x20 && a[1] == 0x01 && (a[2] & 0xFE) == 0x00) return false;         // 2001::/23
  if (a[0] == 0x20 && a[1] == 0x02) return false;                                  // 2002::/16
  if (a[0] == 0x3f && a[1] == 0xff && (a[2] & 0xF0) == 0x00) return false;         // 3fff::/20
  return true;
}

// A host that is empty once its trailing dots are gone counts as local, and so is refused.
bool is_local_name(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return host.empty() || this_machine::is_loopback_name(host);
}

}  // namespace

bool is_public_address(const asio::ip::address& address) {
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    return v4_public(b.data());
  }
  return v6_public(address.to_v6().to_bytes());
}

bool is_public_address(const sockaddr* address) {
  if (!address) return false;
  if (address->sa_family == AF_INET) {
    // The bytes are copied out instead of casting the pointer, which avoids alignment and aliasing
    // trouble. The caller's storage must really be as large as its family's structure, since that
    // many bytes are read.
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &in.sin_addr, 4);
    return v4_public(b.data());
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    return v6_public(b);
  }
  return false;
}

std::optional<asio::ip::address> numeric_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // A NUL must be refused here: inet_aton reads a C string and would judge only the text before
  // it.
  if (host.empty() || host.size() > 255 || host.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string text(host);
  if (text.find(':') != std::string::npos) {
    boost::system::error_code ec;
    // A zone index ("fe80::1%eth0") is left to the address reader, which keeps it.
    auto v6 = asio::ip::make_address_v6(text, ec);
    if (ec) return std::nullopt;
    return asio::ip::address(v6);
  }
  // The resolver hands a numeric host to inet_aton: decimal, octal and hexadecimal
  // parts, one to four of them, the last filling the remaining bytes.
  in_addr in{};
  if (::inet_aton(text.c_str(), &in) == 0) return std::nullopt;
  std::array<unsigned char, 4> b{};
  std::memcpy(b.data(), &in.s_addr, 4);
  return asio::ip::address(asio::ip::address_v4(b));
}

asio::awaitable<std::expected<std::vector<asio::ip::address>, LookupFailure>> resolve_within(
    std::string host, std::uint16_t port, std::chrono::milliseconds limit) {
  using Result = std::expected<std::vector<asio::ip::address>, LookupFailure>;
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  asio::steady_timer timer(ex, limit);
  const std::string service = std::to_string(port);
  // as_tuple turns a lookup error into a value. The || below waits for the first operand that does
  // not throw, so a thrown error would leave the race running until the timer ended it.
  auto resolving = resolver.async_resolve(host, service, asio::as_tuple(asio::use_awaitable));
  auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto racing = std::move(resolving) || std::move(waiting);
  auto outcome = co_await std::move(racing);
  // Index 1 means that the timer finished first; the lookup has then been cancelled.
  if (outcome.index() == 1) co_return Result(std::unexpect, LookupFailure{true, {}});
  auto [ec, results] = std::get<0>(std::move(outcome));
  if (ec) co_return Result(std::unexpect, LookupFailure{false, ec.message()});
  std::vector<asio::ip::address> found;
  for (const auto& entry : results) found.push_back(entry.endpoint().address());
  co_return Result(std::in_place, std::move(found));
}

asio::awaitable<std::expected<std::vector<asio::ip::address>, std::string>> check_public_host(
    std::string host, std::uint16_t port) {
  using Result = std::expected<std::vector<asio::ip::address>, std::string>;
  const auto refused = [] { return Result(std::unexpect, std::string(kLocalAddressRefused)); };
  if (auto literal = numeric_host(host)) {
    if (!is_public_address(*literal)) co_return refused();
    co_return Result(std::in_place, std::vector{*literal});
  }
  if (is_local_name(host)) co_return refused();
  auto looking_up = resolve_within(std::move(host), port, std::chrono::seconds(5));
  auto found = co_await std::move(looking_up);
  if (!found) {
    co_return Result(std::unexpect, found.error().timed_out
                                        ? std::string("the name lookup took too long")
                                        : "the name lookup failed: " + found.error().message);
  }
  for (const auto& address : *found) {
    // One non-public address refuses the whole host, even beside public ones, because a connection
    // might pick any of them.
    if (!is_public_address(address)) co_return refused();
  }
  // The loop above passes an empty list, so a name without addresses needs its own refusal.
  if (found->empty()) co_return refused();
  co_return Result(std::in_place, std::move(*found));
}

}  // namespace larkspan::http_client
