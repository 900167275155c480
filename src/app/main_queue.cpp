#include "app/main_queue.hpp"

#include <spdlog/spdlog.h>

#include <exception>

namespace larkspan::app {

void MainQueue::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
  }
  wake_.notify_one();
}

void MainQueue::request_exit(int code) {
  {
    std::lock_guard lock(mutex_);
    if (!exit_code_) exit_code_ = code;
  }
  wake_.notify_one();
}

int MainQueue::run() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return exit_code_.has_value() || !work_.empty(); });
      if (exit_code_) return *exit_code_;
      work = std::move(work_.front());
      work_.pop_front();
    }
    try {
      work();
    } catch (const std::exception& e) {
      spdlog::error("main-thread work failed: {}", e.what());
    }
  }
}

MainQueue& main_queue() {
  static MainQueue queue;
  return queue;
}

}  // namespace larkspan::app
