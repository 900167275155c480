#include "base/runtime/async_lock.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace larkspan::runtime {

AsyncLock::AsyncLock(boost::asio::any_io_executor executor) : slot_(std::move(executor), 1) {}

AsyncLock::Held::~Held() {
  if (owner_ != nullptr) owner_->release();
}

boost::asio::awaitable<AsyncLock::Held> AsyncLock::acquire() {
  co_await slot_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
  co_return Held(this);
}

std::optional<AsyncLock::Held> AsyncLock::try_acquire() {
  if (!slot_.try_send(boost::system::error_code{})) return std::nullopt;
  return std::optional<Held>(std::in_place, this);
}

void AsyncLock::release() {
  slot_.try_receive([](boost::system::error_code) {});
}

}  // namespace larkspan::runtime
