// Polls a condition until it holds or the limit passes.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace larkspan::proxy::access_log {

inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace larkspan::proxy::access_log
