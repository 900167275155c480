#include "base/runtime/process_signals.hpp"

#include <signal.h>

#include <atomic>

namespace larkspan::runtime {

namespace {

/// Whether SIGPIPE was ignored when the program started; a plain atomic, so a child between
/// fork and exec may read it.
struct StartingDisposition {
  std::atomic<bool> kept{false};
  std::atomic<bool> ignored{false};
};
constinit StartingDisposition starting_pipe;

}  // namespace

void ignore_broken_pipe_signal() {
  struct sigaction before {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (::sigaction(SIGPIPE, &ignore, &before) != 0) return;
  if (starting_pipe.kept.load(std::memory_order_acquire)) return;
  starting_pipe.ignored.store(before.sa_handler == SIG_IGN, std::memory_order_relaxed);
  starting_pipe.kept.store(true, std::memory_order_release);
}

void restore_starting_broken_pipe_signal() noexcept {
  if (!starting_pipe.kept.load(std::memory_order_acquire)) return;
  struct sigaction action {};
  action.sa_handler = starting_pipe.ignored.load(std::memory_order_relaxed) ? SIG_IGN : SIG_DFL;
  sigemptyset(&action.sa_mask);
  (void)::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace larkspan::runtime
