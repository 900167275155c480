#include "support/restart_port.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <stdexcept>

namespace larkspan::testing {
namespace {

/// The low end of the kernel's ephemeral range (Linux's default when it cannot be read).
int ephemeral_low() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (range >> low && low > 1024) return low;
  return 32768;
}

/// A socket bound to the loopback `port`, with SO_REUSEADDR or without; -1 when it is in use.
int bound_to(std::uint16_t port, bool reuse) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  if (reuse && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

ReservedPort::ReservedPort() {
  const int high = ephemeral_low() - 1;
  const int low = std::max(1025, high - 12000);
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> ports(low, high);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<std::uint16_t>(ports(pick));
    // Free of every socket first (another test's hold included), then held.
    const int probe = bound_to(port, false);
    if (probe < 0) continue;
    ::close(probe);
    held_ = bound_to(port, true);
    if (held_ < 0) continue;
    number_ = port;
    return;
  }
  throw std::runtime_error("no free loopback port below the ephemeral range");
}

ReservedPort::~ReservedPort() {
  if (held_ >= 0) ::close(held_);
}

}  // namespace larkspan::testing
