#include "proxy/server/draining_servers.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <utility>

#include "base/runtime/runtime.hpp"

namespace larkspan::proxy::server {

namespace net = boost::asio;

namespace {

net::awaitable<void> cut_left_requests(std::vector<std::shared_ptr<ConnectionSet>> sets,
                                       std::chrono::steady_clock::time_point started) {
  auto ending = end_in_flight(std::move(sets), started + kStopGrace, started + kStopLimit);
  if (!co_await std::move(ending))
    spdlog::warn("[ProxyServer] connections of a stopped server still open after 5 s; closed as they are");
}

}  // namespace

void DrainingServers::add(const ProxyServer& stopped) {
  std::lock_guard lock(mutex_);
  std::erase_if(sets_, [](const std::weak_ptr<ConnectionSet>& set) { return set.expired(); });
  sets_.push_back(stopped.connections());
}

std::future<void> DrainingServers::cut() {
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<ConnectionSet>> open;
  {
    std::lock_guard lock(mutex_);
    for (const auto& held : sets_) {
      if (auto set = held.lock(); set && set->open() > 0) open.push_back(std::move(set));
    }
    sets_.clear();
  }
  if (open.empty()) {
    std::promise<void> none;
    none.set_value();
    return none.get_future();
  }
  spdlog::info("[ProxyServer] cutting the requests that {} stopped server(s) still handle", open.size());
  return net::co_spawn(runtime::io(), cut_left_requests(std::move(open), started), net::use_future);
}

std::size_t DrainingServers::open() const {
  std::size_t count = 0;
  std::lock_guard lock(mutex_);
  for (const auto& held : sets_) {
    if (auto set = held.lock()) count += set->open();
  }
  return count;
}

}  // namespace larkspan::proxy::server
