// Connection upgrades on the proxy: a handler that answers 101 attaches an
// UpgradeHandoff to its reply; the server writes the 101 head and hands the
// client socket (with any bytes it already read) to it. The connections taken
// over this way are registered with the server state's UpgradedConnections and
// closed when the server stops. Never reads or logs the relayed bytes.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace larkspan::proxy::core {

/// Reply extension: takes the client connection after the 101 head was written.
struct UpgradeHandoff {
  std::function<void(boost::asio::ip::tcp::socket socket, std::string buffered)> take;
};

/// The connections a server's handlers took over; closed all at once when the server stops.
class UpgradedConnections {
 public:
  using Id = std::uint64_t;
  /// Registers a close action; the id removes it again when the connection ends on its own.
  Id add(std::function<void()> close) {
    std::lock_guard lock(mutex_);
    const Id id = next_++;
    if (stopped_) {
      close();
      return id;
    }
    closers_.emplace(id, std::move(close));
    return id;
  }
  void remove(Id id) {
    std::lock_guard lock(mutex_);
    closers_.erase(id);
  }
  /// Closes every registered connection; later registrations close at once.
  void close_all() {
    std::map<Id, std::function<void()>> closers;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      closers.swap(closers_);
    }
    for (auto& [id, close] : closers) close();
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return closers_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<Id, std::function<void()>> closers_;
  Id next_ = 1;
  bool stopped_ = false;
};

}  // namespace larkspan::proxy::core
