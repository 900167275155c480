/*
 * Raises the soft RLIMIT_NOFILE to the hard limit, remembers the value it replaced in one
 * process-wide record, and lets a forked child or an exec go back to it. The record is filled only
 * after a setrlimit that succeeded, and the restore does nothing while it is empty. Closing
 * descriptors doesn't use the record.
 */
#include "base/runtime/open_files.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <limits>

namespace larkspan::runtime {

namespace {

std::uint64_t file_limit_count(rlim_t value) {
  return value == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max()
                                : static_cast<std::uint64_t>(value);
}

/// The soft limit before the first raise that changed it. Plain atomics, so a child between
/// fork and exec may read them.
struct StartingLimit {
  std::atomic<bool> kept{false};
  std::atomic<rlim_t> soft{0};
};
constinit StartingLimit starting_limit;

// The first value kept wins, so a second raise can't overwrite it. `soft` is stored before the
// release of `kept`: whoever sees `kept` true also sees the value.
void keep_starting_limit(rlim_t soft) {
  if (starting_limit.kept.load(std::memory_order_acquire)) return;
  starting_limit.soft.store(soft, std::memory_order_relaxed);
  starting_limit.kept.store(true, std::memory_order_release);
}

}  // namespace

std::uint64_t raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return open_file_limit();
  if (limit.rlim_cur != RLIM_INFINITY &&
      (limit.rlim_max == RLIM_INFINITY || limit.rlim_cur < limit.rlim_max)) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    bool changed = ::setrlimit(RLIMIT_NOFILE, &raised) == 0;
    // An unlimited hard limit is not a value the kernel takes for open files.
    if (!changed && limit.rlim_max == RLIM_INFINITY) {
      raised.rlim_cur = 1 << 20;
      changed = ::setrlimit(RLIMIT_NOFILE, &raised) == 0;
    }
    if (changed) keep_starting_limit(limit.rlim_cur);
  }
  return open_file_limit();
}

std::uint64_t open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return file_limit_count(limit.rlim_cur);
}

void restore_starting_open_file_limit() noexcept {
  if (!starting_limit.kept.load(std::memory_order_acquire)) return;
  const rlim_t soft = starting_limit.soft.load(std::memory_order_relaxed);
  rlimit limit{};
  // Only ever lowers: with 1024 kept, a soft limit of 4096 becomes 1024, while one of 512 stays.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur <= soft) return;
  limit.rlim_cur = soft;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// With `first` 3 and `keep` 7 this closes 3 to 6, then 8 and up. A `keep` below `first`, such as
// -1, spares nothing.
void close_descriptors_but(int first, int keep) noexcept {
  if (keep > first && ::close_range(static_cast<unsigned>(first), static_cast<unsigned>(keep) - 1, 0) != 0) {
    for (int fd = first; fd < keep; ++fd) ::close(fd);
  }
  const int above = keep >= first ? keep + 1 : first;
  if (::close_range(static_cast<unsigned>(above), ~0U, 0) != 0) {
    rlimit limit{};
    // Without a readable, finite soft limit the loop ends at descriptor 1,048,575.
    const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                           ? limit.rlim_cur
                           : rlim_t{1} << 20;
    for (rlim_t fd = static_cast<rlim_t>(above); fd < top; ++fd) ::close(static_cast<int>(fd));
  }
}

}  // namespace larkspan::runtime
