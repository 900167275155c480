// The main thread's event loop of the headless shell: a queue of main-thread
// work (the setup step, synchronous commands, run events) that runs until an
// exit is requested. Any thread may post; only the main thread runs the loop.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace larkspan::app {

class MainQueue {
 public:
  /// Queues work for the main thread; it runs in posting order. Once the loop has ended on
  /// an exit, work is dropped (destroyed on the posting thread) instead.
  void post(std::function<void()> work);
  /// Asks the loop to end after the work in hand with `code`.
  void request_exit(int code);
  /// Runs queued work on the calling thread until an exit is requested; drops the work still
  /// queued then and returns the exit code.
  int run();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> work_;
  std::optional<int> exit_code_;
  bool ended_ = false;  // the loop has ended: no work runs any more
};

/// The process-wide main queue, created on first use.
MainQueue& main_queue();

}  // namespace larkspan::app
