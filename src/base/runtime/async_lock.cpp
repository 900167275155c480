#include "base/runtime/async_lock.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "base/runtime/runtime.hpp"

namespace larkspan::runtime {

AsyncLock::AsyncLock(boost::asio::any_io_executor executor)
    : slot_(std::make_shared<Slot>(std::move(executor), 1)) {}

AsyncLock::Held::~Held() {
  if (slot_ != nullptr) slot_->try_receive([](boost::system::error_code) {});
}

boost::asio::awaitable<AsyncLock::Held> AsyncLock::acquire() {
  auto slot = slot_;
  auto taking = slot->async_send(boost::system::error_code{}, boost::asio::use_awaitable);
  co_await std::move(taking);
  co_return Held(std::move(slot));
}

std::optional<AsyncLock::Held> AsyncLock::try_acquire() {
  if (!slot_->try_send(boost::system::error_code{})) return std::nullopt;
  return std::optional<Held>(std::in_place, slot_);
}

std::shared_ptr<AsyncLock> RuntimeLock::current() {
  std::lock_guard guard(mutex_);
  if (!lock_) {
    lock_ = std::make_shared<AsyncLock>(executor());
    at_stop([this] {
      std::shared_ptr<AsyncLock> gone;
      std::lock_guard stopping(mutex_);
      gone.swap(lock_);
    });
  }
  return lock_;
}

boost::asio::awaitable<AsyncLock::Held> RuntimeLock::acquire() {
  const auto lock = current();
  auto taking = lock->acquire();
  auto held = co_await std::move(taking);
  co_return held;
}

std::optional<AsyncLock::Held> RuntimeLock::try_acquire() { return current()->try_acquire(); }

}  // namespace larkspan::runtime
