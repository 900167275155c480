// Begins the program's exit from a thread of its own once a file has content, for tests of
// waits that the exit must end at once (the child a test runs writes the file when it waits).
#pragma once

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/runtime/exit_signal.hpp"
#include "base/runtime/runtime.hpp"
#include "support/temp_home.hpp"

namespace larkspan::testing {

/// The exit begins once `file` is not empty, or after about 20 s. The exit's signal belongs to
/// this runtime: the end of the scope stops the runtime, which lets the next one start afresh.
class ExitOnceWritten {
 public:
  explicit ExitOnceWritten(std::filesystem::path file)
      : exiting_([file = std::move(file)] {
          for (int i = 0; i < 2000 && read_file(file).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          runtime::begin_exit();
        }) {}
  ExitOnceWritten(const ExitOnceWritten&) = delete;
  ExitOnceWritten& operator=(const ExitOnceWritten&) = delete;
  ~ExitOnceWritten() {
    join();
    runtime::shutdown();
  }

  /// Waits until the exit has begun.
  void join() {
    if (exiting_.joinable()) exiting_.join();
  }

 private:
  std::thread exiting_;
};

}  // namespace larkspan::testing
