// Downloads 100 MB from a loopback server directly and through the egress shim's
// CONNECT tunnel, in the same run, and prints both rates and their ratio.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/runtime.hpp"
#include "net/egress/shim.hpp"
#include "net/egress/upstream_proxy.hpp"

namespace {

// The server sends this many bytes per connection and drain accepts no other count, so both sides
// have to use the same constant.
constexpr std::size_t kTotal = 100u * 1024 * 1024;

// The port in the zeroed address is 0, which lets the kernel choose a free one; getsockname then
// reads the choice back for the caller.
int listen_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 16);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  return fd;
}

// Sends kTotal bytes to each of `connections` clients, one after the other.
void serve(int listen_fd, int connections) {
  std::vector<char> block(256 * 1024, 'x');
  for (int i = 0; i < connections; ++i) {
    int fd = ::accept(listen_fd, nullptr, nullptr);
    std::size_t sent = 0;
    while (sent < kTotal) {
      // The minimum trims the last block so that the total is met exactly. MSG_NOSIGNAL turns a
      // client that has gone away into an error return, where SIGPIPE would end the whole process.
      ssize_t n = ::send(fd, block.data(), std::min(block.size(), kTotal - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
}

// Returns bytes per second, or 0 if the head is cut short or the body is not exactly kTotal bytes.
// The first skip_head bytes are read before the clock starts.
double drain(int fd, std::size_t skip_head) {
  std::vector<char> buffer(256 * 1024);
  std::size_t got = 0;
  std::string head;
  while (head.size() < skip_head) {
    // Asks only for what the head still lacks, so no body byte is lost to it: if 20 of 39 bytes
    // arrive, the next read asks for 19.
    ssize_t n = ::recv(fd, buffer.data(), skip_head - head.size(), 0);
    if (n <= 0) return 0;
    head.append(buffer.data(), static_cast<std::size_t>(n));
  }
  const auto start = std::chrono::steady_clock::now();
  // The body has no length marker; the server closing its connection is what ends this loop.
  for (;;) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  return got == kTotal ? static_cast<double>(got) / seconds : 0;
}

/// One download through the shim's CONNECT tunnel to the server on `port`.
double through_shim(const larkspan::net::egress::ShimServer& shim, std::uint16_t port) {
  using namespace larkspan::net::egress;
  int fd = connect_loopback(shim.endpoint().port);
  const std::string request =
      fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\nProxy-Authorization: Basic {}\r\n\r\n", port,
                  basic_credentials(shim.endpoint().user, shim.endpoint().password));
  ::send(fd, request.data(), request.size(), 0);
  // The length must match the shim's reply exactly. A longer or shorter head would shift the body
  // count away from kTotal and make the result 0.
  return drain(fd, std::strlen("HTTP/1.1 200 Connection Established\r\n\r\n"));
}

}  // namespace

// Best of kRounds for each, alternating direct and tunnel so both see the same machine.
int main() {
  using namespace larkspan::net::egress;
  constexpr int kRounds = 5;
  std::uint16_t port = 0;
  int listen_fd = listen_loopback(port);
  // Each round opens one direct and one tunnelled connection, so five rounds need ten accepts,
  // after which the thread ends by itself.
  std::thread server(serve, listen_fd, 2 * kRounds);

  auto shim = ShimServer::start([] { return RouteResult(ShimRoute{}); });
  if (!shim) {
    fmt::print(stderr, "shim: {}\n", shim.error().display());
    return 1;
  }
  double direct = 0;
  double tunnel = 0;
  for (int round = 0; round < kRounds; ++round) {
    direct = std::max(direct, drain(connect_loopback(port), 0));
    tunnel = std::max(tunnel, through_shim(**shim, port));
  }
  // The thread accepts on listen_fd until its last connection, so the descriptor is closed only
  // after the join.
  server.join();
  ::close(listen_fd);
  fmt::print(
      "egress shim CONNECT download of 100 MB, best of {}: direct {:.0f} MB/s, through the shim {:.0f} MB/s, "
      "ratio {:.2f}\n",
      kRounds, direct / 1e6, tunnel / 1e6, direct > 0 ? tunnel / direct : 0.0);
  (*shim)->stop();
  larkspan::runtime::shutdown();
  return 0;
}
