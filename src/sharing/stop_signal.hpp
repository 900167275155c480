// The stop signal of sharing work: a shared flag set at most once, whose setting wakes
// every task waiting on it, and the deadline signal derived from one. Set by the host's
// owners (start, stop, exit, provider switching) and by deadline tasks; awaited by the
// host task, its requests and its jobs. Never blocks a thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

namespace larkspan::sharing {

namespace detail {
struct SignalCell;
}

/// Copies share one cell. A new signal is not set; once set it stays set.
class StopSignal {
 public:
  StopSignal();
  /// Sets the signal and wakes every waiter (later calls change nothing).
  void set() const;
  bool is_set() const;
  /// Completes once the signal is set (at once when it already is). Cancellable.
  boost::asio::awaitable<void> wait() const;

 private:
  std::shared_ptr<detail::SignalCell> cell_;
};

StopSignal new_stop_signal();
bool stop_requested(const StopSignal& signal);
boost::asio::awaitable<void> wait_signal(StopSignal signal);
/// A new signal set at the earlier of `parent` being set and `limit` passing.
StopSignal deadline_signal(const StopSignal& parent, std::chrono::steady_clock::duration limit);
/// Waits `pause` or until the signal is set; true when the signal ended the wait.
boost::asio::awaitable<bool> sleep_or_stop(std::chrono::steady_clock::duration pause, StopSignal signal);

}  // namespace larkspan::sharing
