// A lock that asynchronous tasks take without holding a thread, with a waiting and a
// non-waiting form (mission control's lock per check folder, the voice API's server slot),
// and its process-wide form bound to the running runtime (one sync pass, one sharing host,
// one remote command, team memory's apply and flags at a time). Waiters are served in
// arrival order. Never blocks a thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <mutex>
#include <optional>

namespace larkspan::runtime {

class AsyncLock {
  // One slot: a value in the channel means "held".
  using Slot = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

 public:
  explicit AsyncLock(boost::asio::any_io_executor executor);

  /// Releases the lock when dropped; it keeps the lock's slot alive until then, so a holder
  /// may outlive the lock it took.
  class Held {
   public:
    explicit Held(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    Held(Held&& other) noexcept = default;
    Held& operator=(Held&&) = delete;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held();

   private:
    std::shared_ptr<Slot> slot_;
  };

  /// Waits until the lock is free and takes it.
  boost::asio::awaitable<Held> acquire();
  /// Takes the lock when it is free; nothing when another holder has it.
  std::optional<Held> try_acquire();

 private:
  std::shared_ptr<Slot> slot_;
};

/// A process-wide `AsyncLock` that lives with the running runtime: made on first use, let go
/// when that runtime stops (before its io_context goes; a holder keeps it until it lets go),
/// made anew for a runtime started later. Declare it never destroyed
/// (`static auto* const lock = new RuntimeLock;`): nothing of it is left for the exit handlers.
class RuntimeLock {
 public:
  boost::asio::awaitable<AsyncLock::Held> acquire();
  std::optional<AsyncLock::Held> try_acquire();

 private:
  std::shared_ptr<AsyncLock> current();

  std::mutex mutex_;
  std::shared_ptr<AsyncLock> lock_;  // of the running runtime
};

}  // namespace larkspan::runtime
