// The session sync's background task and its process-wide guards: the pass lock that
// keeps passes of this process apart, the trigger that wakes the task after a settings
// change, and the recorded pass the task and the command run. The task lives on the
// async runtime and runs every pass on the blocking pool; it never holds a lock across
// anything but one pass.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "base/runtime/exit_signal.hpp"
#include "sessions/sync/sync_records.hpp"

namespace larkspan::sessions::sync {

/// A channel of wake-up signals.
using WakeChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

/// How the task waits; the defaults are the product's.
struct TaskTiming {
  std::chrono::milliseconds periodic{120'000};
  std::chrono::milliseconds burst_limit{10'000};
  std::chrono::milliseconds settle{2'000};
};

/// The answer of a pass the program's exit cut short (or kept from starting).
inline constexpr std::string_view kPassCutText = runtime::kStoppedAtExitText;

/// Reads the settings (a blank device id is generated and stored), runs one pass on the
/// blocking pool and records its report as the last one. None when the exit began before the
/// pass ended: a pass the exit cuts has no outcome, the last report stays as it was, and the
/// next pass (after the next start) does what it left.
boost::asio::awaitable<std::optional<CodexSessionSyncReport>> run_recorded_pass();

/// True while the task's folder watcher left folders unwatched (a tree above its share):
/// their changes are only found by the periodic pass.
bool watch_limit_reached();

/// `run_recorded_pass` under the pass lock.
boost::asio::awaitable<std::optional<CodexSessionSyncReport>> run_locked_pass();

/// Runs until the trigger channel or its own event channel closes.
boost::asio::awaitable<void> sync_task(std::shared_ptr<WakeChannel> trigger, TaskTiming timing = {});

/// Creates the trigger channel and, when its once-only slot was empty, starts the task
/// on the runtime. False when a task was started before.
bool start_sync_task(TaskTiming timing = {});

/// Wakes the task for a reconfiguration (never waits; a full channel already holds one).
void wake_sync_task();

}  // namespace larkspan::sessions::sync
