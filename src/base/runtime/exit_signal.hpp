// The program's exit as blocking work sees it: one signal, tripped when the exit begins (the exit
// clean-up, or at the latest the runtime's stop), that a wait on a child, a pipe or a time-out
// observes so that it ends at once instead of holding the blocking pool, and with it the exit,
// until its own limit runs out. Waits built on poll() add its descriptor to their set; loops
// that wake up anyway ask `tripped()`. Never lowered for the runtime it belongs to: the next
// runtime (a test's) starts with a fresh one.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "base/support/unique_fd.hpp"

namespace larkspan::runtime {

/// The answer of work the exit cut short or kept from starting (a pass, an export, an import):
/// it has no outcome, and the next start does what it left.
inline constexpr std::string_view kStoppedAtExitText = "stopped: the program is exiting";

class ExitSignal {
 public:
  ExitSignal();
  ExitSignal(const ExitSignal&) = delete;
  ExitSignal& operator=(const ExitSignal&) = delete;

  /// True once the exit has begun.
  bool tripped() const { return tripped_.load(std::memory_order_acquire); }
  /// Readable from the moment the exit begins and for good (it is never drained): poll it
  /// for POLLIN beside the descriptors a wait is for. -1 when none could be made; a wait
  /// then relies on `tripped()` between its slices.
  int wake_fd() const { return wake_.get(); }
  /// Trips the signal; later calls do nothing.
  void trip();

 private:
  std::atomic<bool> tripped_{false};
  UniqueFd wake_;
};

/// The signal of the current runtime (kept beside the runtime, in runtime.cpp). A wait keeps the pointer for
/// as long as it polls the descriptor, so the descriptor outlives every wait on it.
std::shared_ptr<const ExitSignal> exit_signal();
/// The exit has begun: every wait that observes the signal ends at once.
void begin_exit();
/// True once the exit has begun.
bool exit_begun();

}  // namespace larkspan::runtime
