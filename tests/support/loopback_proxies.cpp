#include "support/loopback_proxies.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

namespace larkspan::testing {
namespace {

bool read_exact(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_all(int fd, const void* buf, std::size_t n) {
  auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The host is checked but never resolved: an aliased example.com with port 8080 reaches port 8080
// on 127.0.0.1. A host that is neither local nor aliased gives -1, just as a failed connect does.
int connect_loopback(const std::string& host, std::uint16_t port, bool aliased) {
  if (host != "127.0.0.1" && host != "localhost" && !aliased) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Returns as soon as either side ends or fails, so a half-close by one side ends the tunnel in
// both directions. Closing the sockets is left to serve().
void relay(int a, int b) {
  char buf[65536];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      // Hangup and error lead to recv too, which then reports the end; ignoring them would make
      // poll return again and again without progress.
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t r = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (r <= 0) return;
        if (!write_all(fds[1 - i].fd, buf, static_cast<std::size_t>(r))) return;
      }
    }
  }
}

}  // namespace

// Turns three bytes into four characters and pads a shorter rest with '=': "Man" gives "TWFu",
// "Ma" gives "TWE=", "M" gives "TQ==", and empty input gives an empty string.
static std::string base64(const std::string& in) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Adding to i avoids size() - 2, which would wrap to a huge unsigned value for inputs shorter
  // than two bytes.
  while (i + 2 < in.size()) {
    unsigned n = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += {table[(n >> 18) & 63], table[(n >> 12) & 63], table[(n >> 6) & 63], table[n & 63]};
    i += 3;
  }
  if (i + 1 == in.size()) {
    unsigned n = static_cast<unsigned char>(in[i]) << 16;
    out += {table[(n >> 18) & 63], table[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned n = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {table[(n >> 18) & 63], table[(n >> 12) & 63], table[(n >> 6) & 63], '='};
  }
  return out;
}

struct LoopbackProxy::State {
  Kind kind;
  std::optional<Credentials> required;
  // Failed logins: a CONNECT head without the expected header, or a SOCKS5 user and password that
  // do not match. A SOCKS5 client that offers no password method is not counted.
  std::size_t refused = 0;
  std::set<std::string> aliases;

  bool aliased(const std::string& host) {
    std::lock_guard lock(mutex);
    return aliases.contains(host);
  }
  int listen_fd = -1;
  std::uint16_t port = 0;
  mutable std::mutex mutex;
  bool stopping = false;
  std::size_t tunnels = 0;
  std::vector<std::string> targets;
  std::set<int> fds;
  std::vector<std::thread> threads;
  std::thread accept_thread;

  void track(int fd) {
    std::lock_guard lock(mutex);
    fds.insert(fd);
  }
  void untrack_close(int fd) {
    {
      // Erased before the close: once closed, the number may be given to a new socket, which the
      // destructor could then shut down by mistake.
      std::lock_guard lock(mutex);
      fds.erase(fd);
    }
    ::close(fd);
  }

  void accept_loop() {
    for (;;) {
      int fd = ::accept(listen_fd, nullptr, nullptr);
      // Taken after accept, so the destructor can set `stopping` while accept blocks. Whatever is
      // accepted later is closed here and gets no thread.
      std::lock_guard lock(mutex);
      if (stopping) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) continue;
      fds.insert(fd);
      threads.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int client) {
    int upstream = kind == Kind::HttpConnect ? open_connect(client) : open_socks(client);
    // A negative upstream means the handshake has failed and any answer is already sent, so only
    // the client is left to close.
    if (upstream >= 0) {
      track(upstream);
      relay(client, upstream);
      untrack_close(upstream);
    }
    untrack_close(client);
  }

  void record(const std::string& host, std::uint16_t port) {
    std::lock_guard lock(mutex);
    ++tunnels;
    targets.push_back(fmt::format("{}:{}", host, port));
  }

  int open_connect(int client) {
    std::string head;
    char c;
    // Read one byte at a time, because whatever follows the blank line belongs to the tunnel and
    // must be left for relay().
    while (head.size() < 16384 && head.find("\r\n\r\n") == std::string::npos) {
      if (::recv(client, &c, 1, 0) != 1) return -1;
      head.push_back(c);
    }
    if (required) {
      // The line breaks at both ends make the whole header line match, so a longer credential with
      // the same beginning fails. The comparison is exact, including the case of the header name.
      const std::string expected =
          "\r\nProxy-Authorization: Basic " + base64(required->user + ":" + required->password) + "\r\n";
      if (head.find(expected) == std::string::npos) {
        {
          std::lock_guard lock(mutex);
          ++refused;
        }
        const char* refuse = "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n";
        write_all(client, refuse, std::strlen(refuse));
        return -1;
      }
    }
    // "CONNECT host:port HTTP/1.1"
    if (head.rfind("CONNECT ", 0) != 0) {
      // 54 is the length of this literal: 31 for the status line, 2 for its line break, 17 for the
      // header and 4 for the two closing line breaks.
      write_all(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n", 54);
      return -1;
    }
    // 8 is the length of "CONNECT ". For "CONNECT localhost:8080 HTTP/1.1" the space is found at
    // 22, so the authority is the 14 characters "localhost:8080", split at its last colon.
    auto sp = head.find(' ', 8);
    std::string authority = head.substr(8, sp - 8);
    auto colon = authority.rfind(':');
    std::string host = authority.substr(0, colon);
    auto port = static_cast<std::uint16_t>(std::stoi(authority.substr(colon + 1)));
    int up = connect_loopback(host, port, aliased(host));
    if (up < 0) {
      const char* refuse = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      write_all(client, refuse, std::strlen(refuse));
      return -1;
    }
    // Recorded before the 200 is sent, so a client that has seen the answer finds its tunnel
    // counted.
    record(host, port);
    const char* ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    write_all(client, ok, std::strlen(ok));
    return up;
  }

  int open_socks(int client) {
    unsigned char greet[2];
    // The SOCKS5 greeting is the version, a count, and that many method bytes.
    if (!read_exact(client, greet, 2) || greet[0] != 5) return -1;
    std::vector<unsigned char> methods(greet[1]);
    if (!methods.empty() && !read_exact(client, methods.data(), methods.size())) return -1;
    const bool offers_password = std::find(methods.begin(), methods.end(), 2) != methods.end();
    // Method 0 is no authentication, 2 is user and password, 0xFF is none acceptable. With
    // credentials required, an offer of {0, 2} is answered with 2 and an offer of {0} with 0xFF.
    unsigned char choose[2] = {5, static_cast<unsigned char>(required ? (offers_password ? 2 : 0xFF) : 0)};
    if (!write_all(client, choose, 2)) return -1;
    if (required) {
      if (!offers_password) return -1;
      // The password exchange has its own version byte, then name and password, each behind a
      // length byte. An empty one skips its read.
      unsigned char version_and_length[2];
      if (!read_exact(client, version_and_length, 2)) return -1;
      std::string user(version_and_length[1], '\0');
      if (!user.empty() && !read_exact(client, user.data(), user.size())) return -1;
      unsigned char password_length;
      if (!read_exact(client, &password_length, 1)) return -1;
      std::string password(password_length, '\0');
      if (!password.empty() && !read_exact(client, password.data(), password.size())) return -1;
      const bool ok = user == required->user && password == required->password;
      unsigned char status[2] = {1, static_cast<unsigned char>(ok ? 0 : 1)};
      write_all(client, status, 2);
      if (!ok) {
        std::lock_guard lock(mutex);
        ++refused;
        return -1;
      }
    }
    unsigned char req[4];
    // Command 1 is CONNECT, the only one served. The third byte is reserved and ignored; the
    // fourth gives the address type, 1 for IPv4 and 3 for a name behind a length byte.
    if (!read_exact(client, req, 4) || req[0] != 5 || req[1] != 1) return -1;
    std::string host;
    if (req[3] == 1) {
      unsigned char a[4];
      if (!read_exact(client, a, 4)) return -1;
      host = fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
    } else if (req[3] == 3) {
      unsigned char len;
      if (!read_exact(client, &len, 1)) return -1;
      host.resize(len);
      if (!read_exact(client, host.data(), len)) return -1;
    } else {
      return -1;
    }
    unsigned char p[2];
    if (!read_exact(client, p, 2)) return -1;
    // The port comes high byte first: 0x1F, 0x90 gives 31 * 256 + 144 = 8080.
    auto port = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
    int up = connect_loopback(host, port, aliased(host));
    // Status 5 says connection refused, 0 success. The rest is a reserved byte, type 1 and an
    // all-zero IPv4 address and port.
    unsigned char reply[10] = {5, static_cast<unsigned char>(up < 0 ? 5 : 0), 0, 1, 0, 0, 0, 0, 0, 0};
    write_all(client, reply, sizeof reply);
    if (up >= 0) record(host, port);
    return up;
  }
};

LoopbackProxy::LoopbackProxy(Kind kind, std::optional<Credentials> required)
    : state_(std::make_shared<State>()) {
  state_->kind = kind;
  state_->required = std::move(required);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 64);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  state_->listen_fd = fd;
  state_->port = ntohs(addr.sin_port);
  // Started last, because the threads read kind, required and listen_fd without the mutex.
  state_->accept_thread = std::thread([st = state_] { st->accept_loop(); });
}

LoopbackProxy::~LoopbackProxy() {
  auto& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
    for (int fd : s.fds) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(s.listen_fd, SHUT_RDWR);
  if (s.accept_thread.joinable()) s.accept_thread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(s.mutex);
    // Moved out so that the joins run without the mutex: serving threads need it in
    // untrack_close(), and joining them while holding it would deadlock.
    threads = std::move(s.threads);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  ::close(s.listen_fd);
}

std::uint16_t LoopbackProxy::port() const { return state_->port; }

std::string LoopbackProxy::url() const {
  const char* scheme = state_->kind == Kind::HttpConnect ? "http" : "socks5";
  if (state_->required) {
    // User and password go in as they stand, so they must not need percent-encoding.
    return fmt::format("{}://{}:{}@127.0.0.1:{}", scheme, state_->required->user, state_->required->password,
                       state_->port);
  }
  return fmt::format("{}://127.0.0.1:{}", scheme, state_->port);
}

void LoopbackProxy::alias_to_loopback(std::string host) {
  std::lock_guard lock(state_->mutex);
  // Matched exactly against the host the client sends, so spelling and case must agree.
  state_->aliases.insert(std::move(host));
}

std::size_t LoopbackProxy::refused_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->refused;
}

std::size_t LoopbackProxy::tunnel_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->tunnels;
}

std::vector<std::string> LoopbackProxy::targets() const {
  std::lock_guard lock(state_->mutex);
  return state_->targets;
}

}  // namespace larkspan::testing
