#include "base/runtime/runtime.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

namespace larkspan::runtime {
namespace {

struct Runtime {
  boost::asio::io_context io{static_cast<int>(std::max(2u, std::thread::hardware_concurrency()))};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  boost::asio::thread_pool pool{std::max(4u, std::thread::hardware_concurrency() * 2)};
  std::vector<std::thread> threads;

  Runtime() {
    const unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      threads.emplace_back([this] { io.run(); });
    }
  }
  ~Runtime() { stop(); }
  void stop() {
    guard.reset();
    io.stop();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    threads.clear();
    pool.join();
  }
};

std::mutex g_mutex;
Runtime* g_runtime = nullptr;

Runtime& instance() {
  std::lock_guard lock(g_mutex);
  if (!g_runtime) g_runtime = new Runtime();  // lives until shutdown()
  return *g_runtime;
}

}  // namespace

boost::asio::io_context& io() { return instance().io; }
boost::asio::any_io_executor executor() { return instance().io.get_executor(); }
boost::asio::thread_pool& blocking_pool() { return instance().pool; }

void shutdown() {
  std::lock_guard lock(g_mutex);
  if (g_runtime) {
    g_runtime->stop();
    delete g_runtime;
    g_runtime = nullptr;
  }
}

}  // namespace larkspan::runtime
