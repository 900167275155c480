#include "sharing/stop_signal.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <list>
#include <mutex>

#include "base/runtime/runtime.hpp"

namespace larkspan::sharing {

namespace asio = boost::asio;
using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

namespace detail {

/// The flag and the channels of the tasks waiting on it (one per wait; thread-safe sends).
struct SignalCell {
  std::atomic<bool> set{false};
  std::mutex mutex;
  std::list<std::shared_ptr<WakeChannel>> waiters;
};

}  // namespace detail

StopSignal::StopSignal() : cell_(std::make_shared<detail::SignalCell>()) {}

void StopSignal::set() const {
  std::list<std::shared_ptr<WakeChannel>> waking;
  {
    std::lock_guard lock(cell_->mutex);
    if (cell_->set.exchange(true)) return;
    waking.swap(cell_->waiters);
  }
  for (auto& channel : waking) channel->try_send(boost::system::error_code{});
}

bool StopSignal::is_set() const { return cell_->set.load(); }

asio::awaitable<void> StopSignal::wait() const {
  auto cell = cell_;
  auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<WakeChannel>(executor, 1);
  std::list<std::shared_ptr<WakeChannel>>::iterator entry;
  {
    std::lock_guard lock(cell->mutex);
    if (cell->set.load()) co_return;
    entry = cell->waiters.insert(cell->waiters.end(), channel);
  }
  auto received = channel->async_receive(asio::as_tuple(asio::use_awaitable));
  auto [ec] = co_await std::move(received);
  (void)ec;
  std::lock_guard lock(cell->mutex);
  if (!cell->set.load()) cell->waiters.erase(entry);
}

StopSignal new_stop_signal() { return StopSignal(); }

bool stop_requested(const StopSignal& signal) { return signal.is_set(); }

asio::awaitable<void> wait_signal(StopSignal signal) {
  auto waiting = signal.wait();
  co_await std::move(waiting);
}

asio::awaitable<bool> sleep_or_stop(std::chrono::steady_clock::duration pause, StopSignal signal) {
  using namespace asio::experimental::awaitable_operators;
  if (signal.is_set()) co_return true;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, pause);
  auto sleeping = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto stopping = signal.wait();
  auto raced = std::move(sleeping) || std::move(stopping);
  auto outcome = co_await std::move(raced);
  co_return outcome.index() == 1 || signal.is_set();
}

StopSignal deadline_signal(const StopSignal& parent, std::chrono::steady_clock::duration limit) {
  StopSignal child;
  auto task = [](StopSignal parent_copy, StopSignal set_me,
                 std::chrono::steady_clock::duration wait) -> asio::awaitable<void> {
    auto sleeping = sleep_or_stop(wait, parent_copy);
    co_await std::move(sleeping);
    set_me.set();
  };
  asio::co_spawn(runtime::executor(), task(parent, child, limit), asio::detached);
  return child;
}

}  // namespace larkspan::sharing
