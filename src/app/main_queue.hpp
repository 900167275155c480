// The main thread's event loop of the headless shell: a queue of main-thread
// work (the setup step, synchronous commands, run events) that runs until an
// exit is requested, and then, beside the exit clean-up, until the exit closes it,
// so that a command that comes during the exit is still answered. Any thread may
// post; one thread at a time runs the loop.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace larkspan::app {

class MainQueue {
 public:
  /// Queues work; it runs in posting order. Once the queue is closed, work is dropped
  /// (destroyed on the posting thread) instead.
  void post(std::function<void()> work);
  /// Asks the loop to end after the work in hand with `code`.
  void request_exit(int code);
  /// True once an exit has been requested.
  bool exit_requested();
  /// Runs queued work on the calling thread until an exit is requested and returns the exit
  /// code; what is still queued then stays for `serve_until_closed`.
  int run();
  /// Runs queued work on the calling thread until `close` (the exit's end); drops what is
  /// still queued then.
  void serve_until_closed();
  /// Ends `serve_until_closed`; no work is queued from now on.
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> work_;
  std::optional<int> exit_code_;
  bool closed_ = false;  // no work runs any more
};

/// The process-wide main queue, created on first use.
MainQueue& main_queue();

}  // namespace larkspan::app
