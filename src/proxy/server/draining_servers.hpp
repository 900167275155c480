// The servers stopped with requests still in flight that finish them on their own (the takeover
// turned off): the program's exit cuts those requests here as it cuts the running server's. One
// per proxy service, beside its running server; it keeps nothing of a stopped server alive (its
// connections hold what they use until the last one ends).
#pragma once

#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "proxy/server/connection_set.hpp"
#include "proxy/server/proxy_server.hpp"

namespace larkspan::proxy::server {

class DrainingServers {
 public:
  /// Keeps the connections of a server stopped with `InFlight::Finish` within the exit's reach.
  void add(const ProxyServer& stopped);

  /// The exit: every request the stopped servers still handle may finish within 4 s and is then
  /// cut; what is still open 5 s after the call is ended as it is. Runs on the shared runtime;
  /// the future is ready once all have ended (at once when none is open). Wait for it on a
  /// thread of its own, never a runtime thread.
  std::future<void> cut();

  /// Connections of stopped servers still open.
  std::size_t open() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<ConnectionSet>> sets_;
};

}  // namespace larkspan::proxy::server
