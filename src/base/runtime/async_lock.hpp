// A lock that asynchronous tasks take without holding a thread, with a waiting and a
// non-waiting form (mission control's lock per check folder, team memory's apply and
// flags locks). Waiters are served in arrival order. Never blocks a thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <optional>

namespace larkspan::runtime {

class AsyncLock {
 public:
  explicit AsyncLock(boost::asio::any_io_executor executor);

  /// Releases the lock when dropped.
  class Held {
   public:
    explicit Held(AsyncLock* owner) : owner_(owner) {}
    Held(Held&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Held& operator=(Held&&) = delete;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held();

   private:
    AsyncLock* owner_;
  };

  /// Waits until the lock is free and takes it.
  boost::asio::awaitable<Held> acquire();
  /// Takes the lock when it is free; nothing when another holder has it.
  std::optional<Held> try_acquire();

 private:
  void release();
  // One slot: a value in the channel means "held".
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

}  // namespace larkspan::runtime
