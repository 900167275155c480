/*
 * Sets the flag before writing the eventfd, so a wait woken by the descriptor already finds
 * `tripped()` true; only the first trip writes.
 */
#include "base/runtime/exit_signal.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace larkspan::runtime {

ExitSignal::ExitSignal() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void ExitSignal::trip() {
  if (tripped_.exchange(true, std::memory_order_acq_rel)) return;
  if (!wake_) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
}

}  // namespace larkspan::runtime
