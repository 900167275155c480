#include "base/runtime/memory_release.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

#include "base/runtime/runtime.hpp"

namespace larkspan::memory_release {
namespace {

// A burst of a thousand streams starts within a fifth of a second, each freeing its request's
// buffers as it starts: checks this far apart leave little of the burst's garbage resident while
// its streams stay open. A check that finds nothing grown costs two reads of counters.
constexpr std::chrono::milliseconds kCheckInterval{20};

/// Growth of the free or the resident memory since the last release that makes a check walk
/// the arenas again.
constexpr std::size_t kGrowthBeforeNextRelease = 4 * 1024 * 1024;

using Clock = std::chrono::steady_clock;

/// How often a check walks the arenas while the resident memory does not grow.
constexpr Clock::duration kWalkInterval = std::chrono::seconds(1);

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

/// A check is scheduled for when the next walk of the arenas is due.
std::atomic<bool>& owed_walk() {
  static std::atomic<bool> scheduled{false};
  return scheduled;
}

/// A check is scheduled for the end of the current interval.
std::atomic<bool>& trailing_check() {
  static std::atomic<bool> scheduled{false};
  return scheduled;
}

/// The process's resident bytes; 0 when they cannot be read.
std::size_t resident_bytes() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  const auto n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  unsigned long long size = 0;
  unsigned long long resident = 0;
  if (std::sscanf(text, "%llu %llu", &size, &resident) != 2) return 0;
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

/// What the last check that gave memory back left: the allocator's free bytes (it still counts
/// what it gave back) and the resident bytes.
struct AfterRelease {
  std::mutex mutex;                // held by the check that runs
  std::atomic<bool> again{false};  // a check was asked for while one ran
  std::size_t free_bytes = 0;
  std::size_t resident = 0;
  // The last walk of the arenas: the resident bytes then and when it ran.
  std::size_t resident_at_walk = 0;
  std::optional<Clock::time_point> walked_at;
};

AfterRelease& after_release() {
  static AfterRelease state;
  return state;
}

/// True when memory may have been freed or touched since the last release: the free bytes or the
/// resident bytes grew. Otherwise the free memory counted is what that release already gave
/// back, and walking the arenas again gives nothing.
bool grew_since_release(const AfterRelease& last, std::size_t free_bytes, std::size_t resident) {
  if (last.free_bytes == 0 && last.resident == 0) return true;
  if (resident == 0) return true;
  return free_bytes > last.free_bytes + kGrowthBeforeNextRelease ||
         resident > last.resident + kGrowthBeforeNextRelease;
}

/// A walk of the arenas is due: the resident memory grew since the last one, or that one is
/// `kWalkInterval` old. Memory in use at the last walk and freed since is found by the next
/// walk a second later at the latest.
bool walk_due(const AfterRelease& last, std::size_t resident, Clock::time_point now) {
  if (!last.walked_at || resident == 0) return true;
  return resident > last.resident_at_walk + kGrowthBeforeNextRelease ||
         now - *last.walked_at >= kWalkInterval;
}

void schedule_owed_walk(Clock::time_point due);

/// One check; the caller holds the state's mutex.
bool check_and_release(AfterRelease& last) {
  // Reading the resident size costs a small read of /proc; `mallinfo2` walks every free block
  // of every arena under its lock, which under steady load (streams starting and ending all
  // the time) cost whole percents of the CPU when it ran for every check.
  const std::size_t resident = resident_bytes();
  const auto now = Clock::now();
  if (!walk_due(last, resident, now)) {
    schedule_owed_walk(*last.walked_at + kWalkInterval);
    return false;
  }
  last.walked_at = now;
  last.resident_at_walk = resident;
  const struct mallinfo2 info = ::mallinfo2();
  if (info.fordblks <= kHeldFreeBytesLimit) return false;
  if (!grew_since_release(last, info.fordblks, resident)) return false;
  const bool released = ::malloc_trim(0) == 1;
  last.free_bytes = ::mallinfo2().fordblks;
  last.resident = resident_bytes();
  last.resident_at_walk = last.resident;
  return released;
}

/// One more check on the blocking pool at `due`, unless the one `scheduled` marks waits already;
/// the mark goes when the timer fires, then `on_time` runs and says whether the check still goes.
/// A runtime that is stopping takes no timer any more: nothing to give back then.
template <class OnTime>
void schedule_check(std::atomic<bool>& scheduled, Clock::time_point due, OnTime on_time) {
  if (scheduled.exchange(true, std::memory_order_acq_rel)) return;
  try {
    auto timer = std::make_shared<boost::asio::steady_timer>(runtime::executor(), due);
    timer->async_wait([timer, &scheduled, on_time](const boost::system::error_code&) {
      scheduled.store(false, std::memory_order_release);
      if (!on_time()) return;
      boost::asio::post(runtime::blocking_pool(), [] { (void)release_now(); });
    });
  } catch (const std::exception&) {
    scheduled.store(false, std::memory_order_release);
  }
}

/// A walk is owed: one more check runs once it is due (one waits at a time). While the
/// runtime stops nothing is scheduled: there is nothing to give back any more.
void schedule_owed_walk(Clock::time_point due) {
  if (runtime::stopping()) return;
  schedule_check(owed_walk(), due, [] { return !runtime::stopping(); });
}

}  // namespace

bool release_now() {
  if constexpr (!kGlibcAllocator) return false;
  auto& last = after_release();
  bool released = false;
  for (;;) {
    // A check asked for while another runs (a trim over a large heap takes tens of ms) makes
    // the running one go once more instead of waiting on a blocking-pool thread.
    last.again.store(true, std::memory_order_release);
    std::unique_lock lock(last.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return released;
    last.again.store(false, std::memory_order_release);
    released = check_and_release(last) || released;
    lock.unlock();
    if (!last.again.load(std::memory_order_acquire)) return released;
  }
}

void keep_freed_memory_for_reuse() {
  if constexpr (!kGlibcAllocator) return;
  constexpr int kLargestArenaBlock = 4 * 1024 * 1024;
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeldFreeBytesLimit));
  ::mallopt(M_MMAP_THRESHOLD, kLargestArenaBlock);
}

void release_soon() {
  // The runtime is stopping: nothing to give back any more, and no runtime to ask for.
  if (runtime::stopping()) return;
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  auto last = last_check().load(std::memory_order_relaxed);
  const auto interval =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(kCheckInterval).count();
  if (last != 0 && now - last < interval) {
    // A check ran less than an interval ago: one more runs when the interval is over, so the last
    // call of a burst (a thousand requests, whose buffers are freed after the first check) is
    // always followed by a check.
    schedule_check(trailing_check(), Clock::time_point(Clock::duration(last + interval)), [] {
      last_check().store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      return true;
    });
    return;
  }
  if (!last_check().compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  boost::asio::post(runtime::blocking_pool(), [] { (void)release_now(); });
}

}  // namespace larkspan::memory_release
