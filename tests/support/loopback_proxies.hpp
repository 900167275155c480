// Small outbound proxies for tests, on 127.0.0.1 with ephemeral ports: an HTTP
// CONNECT proxy and a SOCKS5 proxy, without authentication or requiring a user
// name and password (Proxy-Authorization Basic; RFC 1929). Both only reach
// loopback targets and count the tunnels they opened.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace larkspan::testing {

class LoopbackProxy {
 public:
  enum class Kind { HttpConnect, Socks5 };

  struct Credentials {
    std::string user;
    std::string password;
  };

  explicit LoopbackProxy(Kind kind, std::optional<Credentials> required = std::nullopt);
  ~LoopbackProxy();
  LoopbackProxy(const LoopbackProxy&) = delete;
  LoopbackProxy& operator=(const LoopbackProxy&) = delete;

  std::uint16_t port() const;
  /// "http://127.0.0.1:{port}" or "socks5://127.0.0.1:{port}" (with the
  /// required user name and password when there are some).
  std::string url() const;
  /// Connects requests for `host` to 127.0.0.1 (same port), as if it resolved there.
  void alias_to_loopback(std::string host);
  /// Requests refused for missing or wrong credentials.
  std::size_t refused_count() const;
  /// Tunnels opened so far.
  std::size_t tunnel_count() const;
  /// Targets asked for, as "host:port".
  std::vector<std::string> targets() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace larkspan::testing
