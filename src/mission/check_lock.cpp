/*
 * Builds an asynchronous lock from a channel with room for one value: acquire sends, and dropping
 * the Held takes the value out again.
 */
#include "mission/check_lock.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace larkspan::mission {

AsyncLock::AsyncLock(boost::asio::any_io_executor executor) : slot_(std::move(executor), 1) {}

AsyncLock::Held::~Held() {
  // A moved-from Held has no owner, so the lock is released once.
  if (owner_ != nullptr) owner_->release();
}

boost::asio::awaitable<AsyncLock::Held> AsyncLock::acquire() {
  co_await slot_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
  co_return Held(this);
}

void AsyncLock::release() {
  slot_.try_receive([](boost::system::error_code) {});
}

}  // namespace larkspan::mission
