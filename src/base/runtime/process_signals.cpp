#include "base/runtime/process_signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace larkspan::runtime {

namespace {

/// Whether SIGPIPE was ignored when the program started; a plain atomic, so a child between
/// fork and exec may read it.
struct StartingDisposition {
  std::atomic<bool> kept{false};
  std::atomic<bool> ignored{false};
};
constinit StartingDisposition starting_pipe;

constexpr int kExitSignals[] = {SIGTERM, SIGINT, SIGHUP};

/// Which exit signals were blocked when the program started (one bit per entry of
/// `kExitSignals`); plain atomics, so a child between fork and exec may read them.
struct StartingExitMask {
  std::atomic<bool> kept{false};
  std::atomic<unsigned> blocked{0};
};
constinit StartingExitMask starting_exit;

/// Which exit signals were blocked when the program was first started, handed by the program to
/// its own new image across an exec (one bit per entry of `kExitSignals`).
constexpr const char* kStartingExitSignalsVariable = "LARKSPAN_STARTING_EXIT_SIGNALS";

/// The bits a program that execed itself handed on, taken out of the environment; none when
/// this image was started by someone else.
std::optional<unsigned> handed_starting_bits() {
  const char* text = std::getenv(kStartingExitSignalsVariable);
  if (text == nullptr) return std::nullopt;
  const std::string_view value(text);
  unsigned bits = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), bits);
  ::unsetenv(kStartingExitSignalsVariable);
  if (ec != std::errc{} || end != value.data() + value.size() || bits >> std::size(kExitSignals) != 0)
    return std::nullopt;
  return bits;
}

sigset_t exit_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : kExitSignals) sigaddset(&set, sig);
  return set;
}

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

void hold_exit_signals() {
  const sigset_t exit_set = exit_signal_set();
  sigset_t before;
  if (::pthread_sigmask(SIG_BLOCK, &exit_set, &before) != 0) return;
  if (starting_exit.kept.load(std::memory_order_acquire)) return;
  unsigned blocked = 0;
  for (unsigned i = 0; i < std::size(kExitSignals); ++i) {
    if (sigismember(&before, kExitSignals[i]) == 1) blocked |= 1U << i;
  }
  // An image the program execed itself into found them held by the program, not by its starter.
  if (const auto handed = handed_starting_bits()) blocked = *handed;
  starting_exit.blocked.store(blocked, std::memory_order_relaxed);
  starting_exit.kept.store(true, std::memory_order_release);
}

bool release_exit_signals() {
  const sigset_t exit_set = exit_signal_set();
  sigset_t before;
  if (::pthread_sigmask(SIG_UNBLOCK, &exit_set, &before) != 0) return false;
  return sigismember(&before, SIGTERM) == 1;
}

void hold_exit_signals_across_exec() {
  const sigset_t exit_set = exit_signal_set();
  (void)::pthread_sigmask(SIG_BLOCK, &exit_set, nullptr);
  if (!starting_exit.kept.load(std::memory_order_acquire)) return;
  const std::string bits = std::to_string(starting_exit.blocked.load(std::memory_order_relaxed));
  (void)::setenv(kStartingExitSignalsVariable, bits.c_str(), 1);
}

void give_back_starting_exit_signals(sigset_t& mask) noexcept {
  if (!starting_exit.kept.load(std::memory_order_acquire)) return;
  const unsigned blocked = starting_exit.blocked.load(std::memory_order_relaxed);
  for (unsigned i = 0; i < std::size(kExitSignals); ++i) {
    if ((blocked >> i) & 1U) {
      sigaddset(&mask, kExitSignals[i]);
    } else {
      sigdelset(&mask, kExitSignals[i]);
    }
  }
}

}  // namespace larkspan::runtime
