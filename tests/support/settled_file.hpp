// Waiting until files are old enough that a kept reading of them holds (`config::KeptReading`
// keeps nothing of a file changed within the last moments).
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/config/kept_reading.hpp"

namespace larkspan::testing {

/// Waits until the last change of every file (its change time) is older than the time a reading
/// needs to keep it; a missing file counts as settled.
inline void wait_until_settled(const std::vector<std::filesystem::path>& paths) {
  using namespace std::chrono_literals;
  for (;;) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    bool settled = true;
    for (const auto& path : paths) {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) continue;
      const auto age = std::chrono::seconds(now.tv_sec - st.st_ctim.tv_sec) +
                       std::chrono::nanoseconds(now.tv_nsec - st.st_ctim.tv_nsec);
      settled = settled && age > config::kSettledAfterChange + 100ms;
    }
    if (settled) return;
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace larkspan::testing
