#include "proxy/server/connection_set.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "base/runtime/memory_release.hpp"

namespace larkspan::proxy::server {

namespace net = boost::asio;

std::unique_ptr<ConnectionSet::Ticket> ConnectionSet::add(net::any_io_executor executor, net::ip::tcp::socket& socket,
                                                          std::shared_ptr<net::cancellation_signal> stop) {
  std::uint64_t id = 0;
  std::optional<std::pair<std::uint64_t, net::any_io_executor>> evicted;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || open_.size() >= limits_.max_open) return nullptr;
    id = next_id_++;
    auto [it, added] = open_.emplace(id, Entry{std::move(executor), &socket, std::move(stop), std::nullopt});
    // A new connection waits for its head from the moment it is counted, so the cap on
    // waiting connections ends them in the order they were accepted.
    evicted = mark_waiting(it);
  }
  end_evicted(evicted);
  return std::make_unique<Ticket>(shared_from_this(), id);
}

void ConnectionSet::end_evicted(const std::optional<std::pair<std::uint64_t, net::any_io_executor>>& evicted) {
  if (!evicted) return;
  spdlog::debug("[ProxyServer] too many connections without a request head; closing the oldest");
  end_later(evicted->first, evicted->second);
}

std::optional<std::pair<std::uint64_t, net::any_io_executor>> ConnectionSet::mark_waiting(
    std::unordered_map<std::uint64_t, Entry>::iterator it) {
  std::optional<std::pair<std::uint64_t, net::any_io_executor>> evicted;
  if (waiting_.size() >= limits_.max_waiting) {
    const std::uint64_t oldest = waiting_.front();
    waiting_.pop_front();
    auto& entry = open_.at(oldest);
    entry.waiting.reset();
    evicted.emplace(oldest, entry.executor);
  }
  it->second.waiting = waiting_.insert(waiting_.end(), it->first);
  return evicted;
}

void ConnectionSet::remove(std::uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    auto it = open_.find(id);
    if (it == open_.end()) return;
    if (it->second.waiting) waiting_.erase(*it->second.waiting);
    open_.erase(it);
  }
  // What the connection held (buffers, a decoded body) is free now: give it back when
  // enough has piled up.
  memory_release::release_soon();
}

void ConnectionSet::set_waiting(std::uint64_t id, bool waiting) {
  std::optional<std::pair<std::uint64_t, net::any_io_executor>> evicted;
  {
    std::lock_guard lock(mutex_);
    auto it = open_.find(id);
    if (it == open_.end() || it->second.waiting.has_value() == waiting) return;
    if (!waiting) {
      waiting_.erase(*it->second.waiting);
      it->second.waiting.reset();
      return;
    }
    evicted = mark_waiting(it);
  }
  end_evicted(evicted);
}

void ConnectionSet::end_later(std::uint64_t id, const net::any_io_executor& executor) {
  net::post(executor, [self = shared_from_this(), id] {
    net::ip::tcp::socket* socket = nullptr;
    std::shared_ptr<net::cancellation_signal> stop;
    {
      std::lock_guard lock(self->mutex_);
      auto it = self->open_.find(id);
      if (it == self->open_.end()) return;  // ended on its own meanwhile
      socket = it->second.socket;
      stop = it->second.stop;
    }
    // On the connection's executor the task is suspended, so its socket is safe to touch.
    // Closing only queues the completions of its pending operations; the cancellation then
    // also ends a wait that is not on the socket (an upstream reply), and may resume the
    // task at once, so nothing of the task is touched after it.
    boost::system::error_code ignored;
    socket->close(ignored);
    stop->emit(net::cancellation_type::terminal);
  });
}

void ConnectionSet::end_all() {
  std::vector<std::pair<std::uint64_t, net::any_io_executor>> all;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    all.reserve(open_.size());
    for (const auto& [id, entry] : open_) all.emplace_back(id, entry.executor);
  }
  for (const auto& [id, executor] : all) end_later(id, executor);
}

std::size_t ConnectionSet::open() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

net::awaitable<bool> ConnectionSet::drained(std::chrono::steady_clock::time_point deadline) {
  net::steady_timer timer(co_await net::this_coro::executor);
  while (open() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_after(std::chrono::milliseconds(5));
    boost::system::error_code ec;
    co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
  }
  co_return true;
}

}  // namespace larkspan::proxy::server
