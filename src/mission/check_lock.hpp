// A lock that asynchronous tasks wait for without holding a thread: one per check
// folder, so that at most one completion check runs in a folder at a time. Waiters
// are served in arrival order. Never held across anything but one check run.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

namespace larkspan::mission {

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

 private:
  void release();
  // One slot: a value in the channel means "held"; a sender waits for the slot.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

}  // namespace larkspan::mission
