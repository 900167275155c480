/*
 * Runs syncs one at a time and keeps their outcome in the stored state. A run takes the lock,
 * loads the state, derives the keys, connects, calls the engine once or twice and saves the
 * report, holding the lock throughout. The automatic loop goes through the same entry point as
 * other callers, and forgetting the state waits for the same lock. The status takes no lock, so it
 * can answer while a run is under way.
 */
#include "skills/sync_front.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime/async_lock.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/runtime.hpp"
#include "platform/device_name.hpp"
#include "skills/package_local_scan.hpp"
#include "skills/sync_api.hpp"
#include "skills/sync_engine.hpp"
#include "skills/sync_state.hpp"

namespace larkspan::skills::sync {
namespace front_detail {
namespace {

namespace asio = boost::asio;
runtime::RuntimeLock& sync_lock() {
  static auto* const lock = new runtime::RuntimeLock();  // never destroyed (see the lock)
  return *lock;
}

asio::awaitable<void> sleep_for(std::chrono::seconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  boost::system::error_code ec;
  // A timer error goes into `ec` instead of being thrown, so the wait ends normally either way.
  auto wait = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(wait);
}

/// Clears the running flag and then releases the lock, in that order.
struct RunningScope {
  SyncLockGuard guard;
  explicit RunningScope(SyncLockGuard held) : guard(std::move(held)) { running_flag().store(true); }
  // The body runs before `guard` is destroyed. Were the lock released first, the next run could
  // set the flag and then have it cleared by this one.
  ~RunningScope() { running_flag().store(false); }
};

std::int64_t now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace
}  // namespace front_detail

using namespace front_detail;

asio::awaitable<SyncLockGuard> lock_sync() {
  auto taking = sync_lock().acquire();
  auto guard = co_await std::move(taking);
  co_return guard;
}

std::atomic<bool>& running_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

asio::awaitable<std::expected<Stored, std::string>> load() {
  auto op = runtime::on_blocking_pool([]() -> std::expected<Stored, std::string> {
    auto stored = state::load_stored();
    if (!stored) return std::unexpected(error_text(stored.error()));
    return std::move(*stored);
  });
  co_return co_await std::move(op);
}

// The coroutine starts when awaited, so `stored` must live until then. The pool task works on its
// own copy, not on the caller's object.
asio::awaitable<std::expected<void, std::string>> save(const Stored& stored) {
  auto op = runtime::on_blocking_pool([stored]() -> std::expected<void, std::string> {
    auto saved = state::save_stored(stored);
    if (!saved) return std::unexpected(error_text(saved.error()));
    return {};
  });
  co_return co_await std::move(op);
}

std::expected<vault::SharedKeys, std::string> configured_keys(const Stored& stored) {
  if (stored.key.empty()) return std::unexpected(error_text("not_configured"));
  auto secret = vault::parse_sync_key(stored.key);
  if (!secret) return std::unexpected(error_text(vault::key_error_code(secret.error())));
  return vault::derive_vault_keys(*secret);
}

asio::awaitable<std::expected<SyncStatus, std::string>> status() {
  auto op = runtime::on_blocking_pool([]() -> std::expected<SyncStatus, std::string> {
    auto stored = state::load_stored();
    if (!stored) return std::unexpected(error_text(stored.error()));
    const auto roots = package::skill_roots();
    SyncStatus out;
    out.configured = !stored->key.empty();
    out.auto_sync = stored->auto_sync;
    out.running = running_flag().load();
    out.device_name = platform::device_name();
    out.codex_dir = roots.codex.string();
    out.agents_dir = roots.agents.string();
    out.last_report = std::move(stored->last_report);
    return out;
  });
  co_return co_await std::move(op);
}

asio::awaitable<std::expected<SyncReport, std::string>> run_now(std::map<std::string, Choice> choices) {
  auto lock_op = lock_sync();
  // Lives until the coroutine ends, so the load, both engine runs and the final save form one unit
  // under the lock.
  RunningScope scope(co_await std::move(lock_op));
  auto load_op = load();
  auto stored = co_await std::move(load_op);
  // Failures up to the connection return directly and leave the last report unchanged.
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  auto keys = configured_keys(*stored);
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  auto client = api::connect(*stored, *keys);
  if (!client) co_return std::unexpected(api::error_text(client.error()));

  // Builds fresh inputs for each call, since the engine consumes them. Both calls share `stored`,
  // so a second run starts from the bases the first one left.
  auto run_once = [&]() {
    engine::RunInputs inputs;
    inputs.stored = &*stored;
    inputs.keys = *keys;
    inputs.server = client->get();
    inputs.roots = package::skill_roots();
    inputs.device = platform::device_name();
    inputs.state_file = state::state_path();
    inputs.choices = choices;
    return engine::run_sync(std::move(inputs));
  };
  auto first = run_once();
  auto result = co_await std::move(first);
  // A skill marked "changed_elsewhere" earns one more full run, with the same choices. There is no
  // third run, and the second result replaces the first, even if it is an error.
  const bool collided =
      result && std::any_of(result->items.begin(), result->items.end(),
                            [](const auto& item) { return item.reason == "changed_elsewhere"; });
  if (collided) {
    auto second = run_once();
    result = co_await std::move(second);
  }
  if (!result) {
    // A failed run keeps the previous report's counts and items and changes just the error and the
    // time: a report with 3 uploads still shows 3. With no previous report, the counts are zero.
    SyncReport report = stored->last_report.value_or(SyncReport{});
    report.error = result.error();
    report.finished_at = now_millis();
    stored->last_report = std::move(report);
    auto save_op = save(*stored);
    auto saved = co_await std::move(save_op);
    // If this save fails too, the caller gets the save's error instead of the run's.
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    co_return std::unexpected(error_text(result.error()));
  }
  stored->last_report = *result;
  auto save_op = save(*stored);
  auto saved = co_await std::move(save_op);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return std::move(*result);
}

asio::awaitable<std::expected<void, std::string>> forget_local() {
  auto lock_op = lock_sync();
  // Waits for a run in progress, whose later save would otherwise bring the deleted state back.
  // The plain guard leaves the running flag alone, so this does not show as a sync.
  auto guard = co_await std::move(lock_op);
  auto op = runtime::on_blocking_pool([]() -> std::expected<void, std::string> {
    // A damaged file is set aside by the read, so forgetting never loses it without a copy.
    (void)state::read_stored(state::state_path());
    auto deleted = state::delete_state();
    if (!deleted) return std::unexpected(error_text(deleted.error()));
    return {};
  });
  co_return co_await std::move(op);
}

asio::awaitable<void> auto_sync_loop() {
  auto first_wait = sleep_for(std::chrono::seconds(60));
  co_await std::move(first_wait);
  while (true) {
    // Read anew each cycle, so a changed key or auto-sync setting takes effect at the next cycle
    // without a restart. `run_now` loads the state again under the lock.
    auto read_op = runtime::on_blocking_pool([] { return state::read_stored(state::state_path()); });
    auto stored = co_await std::move(read_op);
    if (stored && !stored->key.empty() && stored->auto_sync) {
      // No choices are passed, as no user is there to pick a side.
      auto run_op = run_now({});
      auto result = co_await std::move(run_op);
      if (!result) spdlog::warn("[skills-sync] automatic sync failed: {}", result.error());
    }
    // Counted from the end of the cycle: after a 30-second run, the next starts 630 seconds after
    // the last one started.
    auto wait = sleep_for(std::chrono::seconds(600));
    co_await std::move(wait);
  }
}

}  // namespace larkspan::skills::sync
