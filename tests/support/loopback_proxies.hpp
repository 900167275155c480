// Small outbound proxies for tests, on 127.0.0.1 with ephemeral ports: an HTTP
// CONNECT proxy and a SOCKS5 proxy (no authentication). Both only reach
// loopback targets and count the tunnels they opened.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace larkspan::testing {

class LoopbackProxy {
 public:
  enum class Kind { HttpConnect, Socks5 };

  explicit LoopbackProxy(Kind kind);
  ~LoopbackProxy();
  LoopbackProxy(const LoopbackProxy&) = delete;
  LoopbackProxy& operator=(const LoopbackProxy&) = delete;

  std::uint16_t port() const;
  /// "http://127.0.0.1:{port}" or "socks5://127.0.0.1:{port}".
  std::string url() const;
  /// Tunnels opened so far.
  std::size_t tunnel_count() const;
  /// Targets asked for, as "host:port".
  std::vector<std::string> targets() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace larkspan::testing
