#include "base/runtime/memory.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>

#include <boost/asio/post.hpp>

#include "base/runtime/memory_release.hpp"
#include "base/runtime/runtime.hpp"

namespace larkspan::runtime {

void return_free_memory() {
  static std::atomic<std::chrono::steady_clock::rep> last_trim{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  auto last = last_trim.load(std::memory_order_relaxed);
  if (last != 0 && now - last < std::chrono::steady_clock::duration(std::chrono::seconds(1)).count()) return;
  if (!last_trim.compare_exchange_strong(last, now)) return;
  try {
    boost::asio::post(blocking_pool(), [] { (void)memory_release::release_now(); });
  } catch (const std::exception&) {
    // The runtime is stopping: nothing to give back any more.
  }
}

}  // namespace larkspan::runtime
