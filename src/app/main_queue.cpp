#include "app/main_queue.hpp"

#include <spdlog/spdlog.h>

#include <exception>

namespace larkspan::app {

namespace {

void run_one(std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    spdlog::error("main-thread work failed: {}", e.what());
  }
}

}  // namespace

void MainQueue::post(std::function<void()> work) {
  bool queued = false;
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      work_.push_back(std::move(work));
      queued = true;
    }
  }
  // Work that comes after the queue has closed never runs: it goes when this returns, on the
  // thread that made it, while what it holds (an invocation's reply on the bridge) still lives.
  if (queued) wake_.notify_one();
}

void MainQueue::request_exit(int code) {
  {
    std::lock_guard lock(mutex_);
    if (!exit_code_) exit_code_ = code;
  }
  wake_.notify_all();
}

bool MainQueue::exit_requested() {
  std::lock_guard lock(mutex_);
  return exit_code_.has_value();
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
    run_one(work);
  }
}

void MainQueue::serve_until_closed() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return closed_ || !work_.empty(); });
      if (closed_) {
        // The work still queued never runs; it goes now, not with the process's static
        // objects after the bridge and the runtime it belongs to are gone.
        std::deque<std::function<void()>> left = std::move(work_);
        work_.clear();
        lock.unlock();
        left.clear();
        return;
      }
      work = std::move(work_.front());
      work_.pop_front();
    }
    run_one(work);
  }
}

void MainQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_.notify_all();
}

MainQueue& main_queue() {
  static MainQueue queue;
  return queue;
}

}  // namespace larkspan::app
