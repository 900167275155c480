/*
 * Scans the kernel's per-thread syscall records for a futex call on a mutex's address, and repeats
 * that scan about every millisecond alongside a caller's condition until one holds or time runs
 * out.
 */
#include "support/lock_waiters.hpp"

#include <sys/syscall.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace larkspan::testing {

bool someone_waits_for(const std::mutex& mutex) {
  // Relies on the futex word sitting at the very start of the mutex object, so that the object's
  // address equals the first syscall argument.
  const auto word = reinterpret_cast<std::uintptr_t>(&mutex);
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::ifstream in(it->path() / "syscall");
    long number = -1;
    std::string first;
    if (!(in >> number >> first) || number != SYS_futex) continue;  // "running", or another call
    if (std::stoull(first, nullptr, 16) == word) return true;
  }
  return false;
}

bool wait_for_done_or_waiting(const std::function<bool()>& done, const std::mutex& mutex,
                              std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done() && !someone_waits_for(mutex)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace larkspan::testing
