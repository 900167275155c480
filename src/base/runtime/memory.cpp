#include "base/runtime/memory.hpp"

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "base/runtime/memory_release.hpp"
#include "base/runtime/runtime.hpp"

namespace larkspan::runtime {

namespace {

using Clock = std::chrono::steady_clock;

/// How long the calls must stop before the check runs.
constexpr Clock::duration kQuietPeriod = std::chrono::seconds(1);

/// The time of the latest call (ticks of the steady clock).
std::atomic<Clock::rep>& latest_call() {
  static std::atomic<Clock::rep> ticks{0};
  return ticks;
}

/// When the waiting check is due (ticks of the steady clock; 0: none waits). A check whose
/// timer never ran (the runtime stopped meanwhile) is replaced once it is long overdue.
std::atomic<Clock::rep>& check_due() {
  static std::atomic<Clock::rep> ticks{0};
  return ticks;
}

constexpr Clock::duration kOverdue = std::chrono::seconds(10);

/// Takes the turn of the waiting check for `due`; false when another check waits.
bool claim_check(Clock::time_point now, Clock::time_point due) {
  auto waiting = check_due().load(std::memory_order_acquire);
  if (waiting != 0 && now < Clock::time_point(Clock::duration(waiting)) + kOverdue) return false;
  return check_due().compare_exchange_strong(waiting, due.time_since_epoch().count(),
                                             std::memory_order_acq_rel);
}

void wait_for_quiet(Clock::time_point until);

/// Starts the check due at `due` unless another one waits for its turn.
void schedule_check(Clock::time_point now, Clock::time_point due) {
  if (!claim_check(now, due)) return;
  try {
    wait_for_quiet(due);
  } catch (const std::exception&) {
    // The runtime is stopping: nothing to give back any more.
    check_due().store(0, std::memory_order_release);
  }
}

void wait_for_quiet(Clock::time_point until) {
  auto timer = std::make_shared<boost::asio::steady_timer>(executor(), until);
  timer->async_wait([timer](const boost::system::error_code& ec) {
    check_due().store(0, std::memory_order_release);
    if (ec) return;
    const auto now = Clock::now();
    const auto latest = Clock::time_point(Clock::duration(latest_call().load(std::memory_order_acquire)));
    if (now - latest < kQuietPeriod) {
      // More calls came meanwhile: the load goes on.
      schedule_check(now, latest + kQuietPeriod);
      return;
    }
    boost::asio::post(blocking_pool(), [] { (void)memory_release::release_now(); });
  });
}

}  // namespace

void return_free_memory() {
  const auto now = Clock::now();
  latest_call().store(now.time_since_epoch().count(), std::memory_order_release);
  schedule_check(now, now + kQuietPeriod);
}

}  // namespace larkspan::runtime
