#include "base/runtime/memory_release.hpp"

#include <malloc.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "base/runtime/runtime.hpp"

namespace larkspan::memory_release {
namespace {

constexpr std::chrono::seconds kCheckInterval{1};

// Under a sanitizer the allocator is the sanitizer's: glibc's arenas hold nothing
// of ours, and trimming or tuning them only disturbs the sanitizer's own use of them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kGlibcAllocator = false;
#else
constexpr bool kGlibcAllocator = true;
#endif

std::atomic<std::int64_t>& last_check() {
  static std::atomic<std::int64_t> ticks{0};
  return ticks;
}

/// A check is scheduled for the end of the current second.
std::atomic<bool>& trailing_check() {
  static std::atomic<bool> scheduled{false};
  return scheduled;
}

}  // namespace

bool release_now() {
  if constexpr (!kGlibcAllocator) return false;
  const struct mallinfo2 info = ::mallinfo2();
  if (info.fordblks <= kHeldFreeBytesLimit) return false;
  return ::malloc_trim(0) == 1;
}

void keep_freed_memory_for_reuse() {
  if constexpr (!kGlibcAllocator) return;
  constexpr int kLargestArenaBlock = 4 * 1024 * 1024;
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeldFreeBytesLimit));
  ::mallopt(M_MMAP_THRESHOLD, kLargestArenaBlock);
}

void release_soon() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  auto last = last_check().load(std::memory_order_relaxed);
  const auto interval =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(kCheckInterval).count();
  if (last != 0 && now - last < interval) {
    // A check ran less than a second ago: one more runs when the second is over, so the last
    // call of a burst (a thousand requests, whose buffers are freed after the first check) is
    // always followed by a check.
    if (trailing_check().exchange(true, std::memory_order_acq_rel)) return;
    try {
      auto timer = std::make_shared<boost::asio::steady_timer>(
          runtime::executor(), std::chrono::steady_clock::duration(last + interval - now));
      timer->async_wait([timer](const boost::system::error_code&) {
        trailing_check().store(false, std::memory_order_release);
        last_check().store(std::chrono::steady_clock::now().time_since_epoch().count(),
                           std::memory_order_relaxed);
        boost::asio::post(runtime::blocking_pool(), [] { (void)release_now(); });
      });
    } catch (const std::exception&) {
      // The runtime is stopping: nothing to give back any more.
      trailing_check().store(false, std::memory_order_release);
    }
    return;
  }
  if (!last_check().compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  boost::asio::post(runtime::blocking_pool(), [] { (void)release_now(); });
}

}  // namespace larkspan::memory_release
