/*
 * Runs workspace sync passes one after another in a single coroutine on its own strand, sleeping
 * after each for a pause picked by that pass's outcome. Starting fills a process-wide slot with
 * the wake signal under a mutex and spawns the loop; a later request takes the signal from that
 * slot and posts to its strand, so it can shorten a pause but cannot begin a second pass. A pass
 * loads the connection, runs the round, raises notifications and records a failure, with the
 * blocking steps handed to the blocking pool. The loop publishes each outcome through two atomics
 * before it waits.
 */
#include "workspace/sync_worker.hpp"

#include <spdlog/spdlog.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <mutex>

#include "base/config/paths.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/runtime.hpp"
#include "base/support/json_read.hpp"
#include "codex/config/codex_config.hpp"
#include "service_identity/device_key.hpp"
#include "service_identity/workspace_state.hpp"
#include "workspace/apply/apply.hpp"
#include "workspace/notify.hpp"
#include "workspace/service/connection_source.hpp"

namespace larkspan::workspace {
namespace {

namespace asio = boost::asio;

/// The one-permit wake-up: a wake-up given while nobody waits is kept for the next wait;
/// more before that collapse into it. Touched only on its strand.
class WakeSignal {
 public:
  explicit WakeSignal(asio::strand<asio::any_io_executor> strand)
      : strand_(std::move(strand)), timer_(strand_) {}

  // The flag and the timer have no lock, so the change is posted to the strand instead of made on
  // the caller's thread. The captured pointer keeps the signal alive until the handler has run.
  // Cancelling alone would be lost while a pass is running, because no wait is pending then; the
  // flag carries the request over.
  void notify(const std::shared_ptr<WakeSignal>& self) {
    asio::post(strand_, [self] {
      self->permit_ = true;
      self->timer_.cancel();
    });
  }

  /// Waits for the pause or a wake-up (a kept one ends the wait at once). Runs on the strand.
  asio::awaitable<void> wait(std::chrono::milliseconds pause) {
    // Nothing else runs on the strand between this test and the start of the timer wait, so a
    // wake-up cannot slip in between them.
    if (!permit_) {
      timer_.expires_after(pause);
      // Cancelling completes the wait with an error. Taken as a tuple it comes back as a value
      // instead of an exception, so an expired and a cancelled pause both carry on below.
      co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    permit_ = false;
  }

  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

 private:
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  bool permit_ = false;
};

struct WakeSlot {
  std::mutex mutex;
  std::shared_ptr<WakeSignal> signal;  // filled once: the worker was started
};
// Allocated once and not freed, so a thread still running while statics are destroyed at exit can
// still lock it.
WakeSlot& wake_slot() {
  static auto* slot = new WakeSlot();
  return *slot;
}

// Indexed by the numeric value of the outcome, so the order must follow the enum: Synced is 2 and
// picks 45 s.
struct PauseTable {
  std::mutex mutex;
  std::array<std::chrono::milliseconds, 4> pauses{std::chrono::seconds(300), std::chrono::seconds(300),
                                                  std::chrono::seconds(45), std::chrono::seconds(15)};
};
PauseTable& pause_table() {
  static auto* table = new PauseTable();
  return *table;
}

std::atomic<std::uint64_t>& finished_passes() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}
// -1 lies outside the enum's values 0 to 3 and stands for no pass finished yet.
std::atomic<int>& last_outcome_slot() {
  static std::atomic<int> outcome{-1};
  return outcome;
}

// Returns a copy, so the mutex is released before the worker suspends for the pause.
std::chrono::milliseconds pause_for(SyncOutcome outcome) {
  std::lock_guard lock(pause_table().mutex);
  return pause_table().pauses[static_cast<std::size_t>(outcome)];
}

// Both parameters are taken by value because the coroutine outlives the call that started it. The
// source is asked again before each pass, so a database that appears later is picked up; until
// then the pass gets null.
asio::awaitable<void> sync_worker(DatabaseSource database, std::shared_ptr<WakeSignal> signal) {
  for (;;) {
    auto passing = sync_pass(database ? database() : nullptr);
    const SyncOutcome outcome = co_await std::move(passing);
    // Stored before the count goes up, so a reader that sees the new count also sees this outcome
    // or a later one.
    last_outcome_slot().store(static_cast<int>(outcome));
    finished_passes().fetch_add(1);
    co_await signal->wait(pause_for(outcome));
  }
}

}  // namespace

std::chrono::seconds pause_after(SyncOutcome outcome) {
  static constexpr std::array<int, 4> kSeconds{300, 300, 45, 15};
  return std::chrono::seconds(kSeconds[static_cast<std::size_t>(outcome)]);
}

bool start_sync_worker(DatabaseSource database) {
  std::shared_ptr<WakeSignal> signal;
  {
    auto& slot = wake_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.signal) {
      spdlog::warn("workspace sync worker is already running");
      return false;
    }
    slot.signal = std::make_shared<WakeSignal>(asio::make_strand(runtime::executor()));
    signal = slot.signal;
  }
  asio::co_spawn(signal->strand(), sync_worker(std::move(database), signal), asio::detached);
  return true;
}

// A request before the start is dropped, which costs nothing: the loop begins with a pass, not
// with a pause.
void request_sync() {
  std::shared_ptr<WakeSignal> signal;
  {
    auto& slot = wake_slot();
    std::lock_guard lock(slot.mutex);
    signal = slot.signal;
  }
  if (signal) signal->notify(signal);
}

// Looks at top-level names and ignores their values: {"features":null} gives true,
// {"a":{"features":1}} gives false, and so do an array or text that does not parse.
bool has_workspace_keys(std::string_view body) {
  boost::system::error_code ec;
  auto value = json_read::parse(body, ec);
  if (ec || !value.is_object()) return false;
  for (std::string_view key : {"channels", "unifiedConfig", "unified_config", "features", "policyRevision",
                               "policy_revision", "pendingCommands", "pending_commands"})
    if (value.get_object().contains(key)) return true;
  return false;
}

asio::awaitable<SyncOutcome> sync_pass(std::shared_ptr<database::Database> database) {
  auto loading = runtime::on_blocking_pool([] { return service::load_connection(); });
  auto connection = co_await std::move(loading);
  if (!connection) {
    spdlog::warn("workspace sync skipped: {}", connection.error().display());
    co_return SyncOutcome::Failed;
  }
  // Two levels: a failed load returned above with the local state untouched, while a successful
  // load that holds no connection clears it.
  if (!*connection) {
    // Capturing by reference works here because this coroutine's frame stays suspended, with the
    // parameter in it, until the step is awaited.
    auto clearing = runtime::on_blocking_pool([&database] {
      // The launch store stays: its reports not yet delivered go out once connected again.
      apply::clear_connection_state(config::get_app_config_dir(), codex_config::get_codex_config_dir(),
                                    database.get());
      return true;
    });
    co_await std::move(clearing);
    co_return SyncOutcome::NotConnected;
  }
  // Asked before the round, and again after a failed one, since the state may have changed
  // meanwhile. The second check turns a 15 s retry into a 300 s pause.
  if (service_identity::device_key::reconnect_required_state()) co_return SyncOutcome::ReconnectRequired;
  const auto data_dir = config::get_app_config_dir();
  const auto codex_home = codex_config::get_codex_config_dir();
  auto round = sync_round(**connection, data_dir, codex_home, database);
  auto result = co_await std::move(round);
  // Runs before the result is looked at, so a failed round notifies as well.
  auto notifying = runtime::on_blocking_pool([data_dir] {
    notify::notify_new_content(data_dir);
    return true;
  });
  co_await std::move(notifying);
  if (result) co_return SyncOutcome::Synced;
  const std::string error = result.error().display();
  auto recording = runtime::on_blocking_pool([data_dir, error] {
    apply::persist_sync_status(data_dir, workspace_state::load_state_summary(data_dir), error);
    return true;
  });
  co_await std::move(recording);
  spdlog::warn("workspace sync failed: {}", error);
  if (service_identity::device_key::reconnect_required_state()) co_return SyncOutcome::ReconnectRequired;
  co_return SyncOutcome::Failed;
}

namespace testing {
// Takes effect from the next pause on; one already running keeps its length.
void set_pauses(std::array<std::chrono::milliseconds, 4> pauses) {
  std::lock_guard lock(pause_table().mutex);
  pause_table().pauses = pauses;
}
std::uint64_t passes_finished() { return finished_passes().load(); }
std::optional<SyncOutcome> last_outcome() {
  const int value = last_outcome_slot().load();
  if (value < 0) return std::nullopt;
  return static_cast<SyncOutcome>(value);
}
}  // namespace testing

}  // namespace larkspan::workspace
