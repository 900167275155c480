#include "proxy/server/connection_set.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime/listener_budget.hpp"
#include "base/runtime/memory_release.hpp"

namespace larkspan::proxy::server {

namespace net = boost::asio;

std::size_t connection_cap_for(std::uint64_t open_file_limit) {
  return runtime::connection_cap_for(runtime::Listener::Proxy, open_file_limit);
}

std::unique_ptr<ConnectionSet::Ticket> ConnectionSet::add(net::any_io_executor executor,
                                                          net::ip::tcp::socket& socket,
                                                          std::shared_ptr<net::cancellation_signal> stop,
                                                          CutPoint* cut) {
  std::uint64_t id = 0;
  Evicted evicted;
  {
    std::lock_guard lock(mutex_);
    if (stopping()) return nullptr;
    // Connections pushed out are on their way out: a full set makes room by pushing out one
    // silent for long enough, or one whose head has been trickling in for a while (slow
    // senders must not hold every connection), else the new one is refused.
    if (open_.size() - evicting_ >= limits_.max_open && evict_silent(1, evicted) == 0 &&
        !evict_slow_head(evicted))
      return nullptr;
    id = next_id_++;
    auto [it, added] = open_.emplace(
        id, Entry{.executor = std::move(executor), .socket = &socket, .stop = std::move(stop), .cut = cut});
    // A new connection waits for its head from the moment it is counted, so the cap on
    // waiting connections ends them in the order they were accepted.
    mark_waiting(it, evicted);
  }
  end_evicted(evicted);
  return std::make_unique<Ticket>(shared_from_this(), id);
}

void ConnectionSet::end_evicted(const Evicted& evicted) {
  for (const auto& [id, executor] : evicted) end_later(id, executor, Ending::Evicted);
}

std::size_t ConnectionSet::evict_silent(std::size_t count, Evicted& evicted) {
  return evict_silent(count, evicted, std::chrono::steady_clock::now() - limits_.silent_after);
}

std::size_t ConnectionSet::evict_silent(std::size_t count, Evicted& evicted,
                                        std::chrono::steady_clock::time_point silent_since) {
  std::size_t pushed = 0;
  for (auto at = waiting_.begin(); at != waiting_.end() && pushed < count;) {
    auto& entry = open_.at(*at);
    // Only a connection that has sent nothing in all that time goes: a burst of clients whose
    // requests the server has not read yet is not a crowd of silent ones.
    if (entry.arriving || entry.waiting_since > silent_since) {
      ++at;
      continue;
    }
    evicted.emplace_back(*at, entry.executor);
    entry.waiting.reset();
    entry.evicting = true;
    ++evicting_;
    at = waiting_.erase(at);
    ++pushed;
  }
  return pushed;
}

bool ConnectionSet::evict_slow_head(Evicted& evicted) {
  const auto arriving_before = std::chrono::steady_clock::now() - limits_.slow_head_after;
  auto oldest = waiting_.end();
  for (auto at = waiting_.begin(); at != waiting_.end(); ++at) {
    const auto& entry = open_.at(*at);
    if (!entry.arriving || entry.arriving_since > arriving_before) continue;
    if (oldest == waiting_.end() || entry.arriving_since < open_.at(*oldest).arriving_since) oldest = at;
  }
  if (oldest == waiting_.end()) return false;
  auto& entry = open_.at(*oldest);
  evicted.emplace_back(*oldest, entry.executor);
  entry.waiting.reset();
  entry.evicting = true;
  entry.slow_head = true;
  ++evicting_;
  waiting_.erase(oldest);
  return true;
}

void ConnectionSet::mark_waiting(std::unordered_map<std::uint64_t, Entry>::iterator it, Evicted& evicted) {
  if (waiting_.size() >= limits_.max_waiting)
    evict_silent(waiting_.size() + 1 - limits_.max_waiting, evicted);
  it->second.waiting_since = std::chrono::steady_clock::now();
  it->second.waiting = waiting_.insert(waiting_.end(), it->first);
}

void ConnectionSet::remove(std::uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    auto it = open_.find(id);
    if (it == open_.end()) return;
    if (it->second.waiting) waiting_.erase(*it->second.waiting);
    if (it->second.evicting) --evicting_;
    open_.erase(it);
  }
  // What the connection held (buffers, a decoded body) is free now: give it back when
  // enough has piled up.
  memory_release::release_soon();
}

void ConnectionSet::set_waiting(std::uint64_t id, bool waiting) {
  Evicted evicted;
  {
    std::lock_guard lock(mutex_);
    auto it = open_.find(id);
    if (it == open_.end()) return;
    if (!waiting) {
      // The head is here: an eviction decided meanwhile no longer applies.
      if (it->second.evicting) --evicting_;
      it->second.evicting = false;
      it->second.slow_head = false;
      it->second.arriving = false;
      if (it->second.waiting) waiting_.erase(*it->second.waiting);
      it->second.waiting.reset();
      return;
    }
    if (it->second.waiting || it->second.evicting) return;
    mark_waiting(it, evicted);
  }
  end_evicted(evicted);
}

void ConnectionSet::set_arriving(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(id);
  if (it == open_.end() || it->second.arriving) return;
  it->second.arriving = true;
  it->second.arriving_since = std::chrono::steady_clock::now();
}

void ConnectionSet::end_later(std::uint64_t id, const net::any_io_executor& executor, Ending ending) {
  net::post(executor, [self = shared_from_this(), id, ending] {
    net::ip::tcp::socket* socket = nullptr;
    std::shared_ptr<net::cancellation_signal> stop;
    bool slow = false;
    const bool evicted = ending == Ending::Evicted;
    {
      std::lock_guard lock(self->mutex_);
      auto it = self->open_.find(id);
      if (it == self->open_.end()) return;  // ended on its own meanwhile
      auto& entry = it->second;
      // A request came meanwhile: the connection finishes it (the cut or the limit ends it).
      if (ending == Ending::Idle && !entry.waiting && !entry.evicting) return;
      if (evicted && !self->stopping()) {
        if (!entry.evicting) return;  // its head was read meanwhile
        // Bytes waiting unread (on this executor the socket is safe to ask) mean the server is
        // behind, not the client; bytes seen since it was taken for silent mean it is not
        // silent. Such a connection stays, as often as it is picked, without pushing out
        // another; its head's own time limit still holds.
        boost::system::error_code ec;
        const bool unread = entry.socket->available(ec) > 0 && !ec;
        if (unread || (entry.arriving && !entry.slow_head)) {
          entry.evicting = false;
          entry.slow_head = false;
          --self->evicting_;
          if (!entry.arriving) {
            entry.arriving = true;
            entry.arriving_since = std::chrono::steady_clock::now();
          }
          entry.waiting = self->waiting_.insert(self->waiting_.end(), id);
          return;
        }
      }
      socket = entry.socket;
      stop = entry.stop;
      slow = entry.slow_head;
    }
    if (evicted)
      spdlog::debug("[ProxyServer] too many connections without a request head; closing a {} one",
                    slow ? "slow" : "silent");
    // On the connection's executor the task is suspended, so its socket is safe to touch.
    // Closing only queues the completions of its pending operations; the cancellation then
    // also ends a wait that is not on the socket (an upstream reply), and may resume the
    // task at once, so nothing of the task is touched after it.
    boost::system::error_code ignored;
    socket->close(ignored);
    stop->emit(net::cancellation_type::terminal);
  });
}

bool ConnectionSet::refuse_waiting(int listener_fd, std::string_view listener_name) {
  const auto refusal = runtime::refuse_waiting_connection(listener_fd, listener_name);
  if (refusal == runtime::Refusal::NoDescriptor) end_one_silent_for_room();
  return refusal == runtime::Refusal::Refused;
}

bool ConnectionSet::end_one_silent_for_room() {
  Evicted evicted;
  {
    std::lock_guard lock(mutex_);
    if (stopping() || evict_silent(1, evicted, std::chrono::steady_clock::now()) == 0) return false;
  }
  end_evicted(evicted);
  return true;
}

void ConnectionSet::drain() {
  Evicted idle;
  {
    std::lock_guard lock(mutex_);
    stopping_.store(true, std::memory_order_release);
    for (const auto& [id, entry] : open_) {
      if (entry.waiting || entry.evicting) idle.emplace_back(id, entry.executor);
    }
  }
  for (const auto& [id, executor] : idle) end_later(id, executor, Ending::Idle);
}

void ConnectionSet::cut_all() {
  Evicted all;
  {
    std::lock_guard lock(mutex_);
    all.reserve(open_.size());
    for (const auto& [id, entry] : open_) all.emplace_back(id, entry.executor);
  }
  for (const auto& [id, executor] : all) {
    net::post(executor, [self = shared_from_this(), id = id] {
      CutPoint* cut = nullptr;
      {
        std::lock_guard lock(self->mutex_);
        auto it = self->open_.find(id);
        if (it == self->open_.end() || it->second.cut == nullptr) return;
        cut = it->second.cut;
      }
      // On the connection's executor: its task is suspended and its cut point is safe to touch.
      cut->cut = true;
      if (auto request = cut->request) request->cut_now();
    });
  }
}

void ConnectionSet::end_all() {
  Evicted all;
  {
    std::lock_guard lock(mutex_);
    stopping_.store(true, std::memory_order_release);
    all.reserve(open_.size());
    for (const auto& [id, entry] : open_) all.emplace_back(id, entry.executor);
  }
  for (const auto& [id, executor] : all) end_later(id, executor, Ending::Stop);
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

namespace {

/// True when every set of `sets` is empty by `deadline`.
net::awaitable<bool> all_drained(const std::vector<std::shared_ptr<ConnectionSet>>& sets,
                                 std::chrono::steady_clock::time_point deadline) {
  bool drained = true;
  for (const auto& set : sets) {
    // Named before the co_await: g++ 12 may destroy temporaries there twice.
    auto waiting = set->drained(deadline);
    if (!co_await std::move(waiting)) drained = false;
  }
  co_return drained;
}

}  // namespace

net::awaitable<bool> end_in_flight(std::vector<std::shared_ptr<ConnectionSet>> sets,
                                   std::chrono::steady_clock::time_point grace,
                                   std::chrono::steady_clock::time_point limit) {
  auto finishing = all_drained(sets, grace);
  if (co_await std::move(finishing)) co_return true;
  for (const auto& set : sets) set->cut_all();
  auto ending_cut = all_drained(sets, limit);
  if (co_await std::move(ending_cut)) co_return true;
  for (const auto& set : sets) set->end_all();
  co_return false;
}

}  // namespace larkspan::proxy::server
