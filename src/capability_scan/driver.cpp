/*
 * Runs a scan from request to view: take the permit, pick the kinds, mark them as running, start
 * them side by side, and read the view once they have ended. Each kind turns its outcome into
 * items and stores them when it is done, so results can appear before the whole scan finishes. The
 * two target kinds fan out once more, one coroutine per target, and store their items together. A
 * missing operation or a timeout becomes an outcome text that make_item turns into a warning, so
 * the other checks go on.
 */
#include "capability_scan/driver.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <variant>

#include "base/runtime/blocking.hpp"
#include "base/runtime/exit_signal.hpp"
#include "base/runtime/memory_release.hpp"
#include "capability_scan/snapshot.hpp"

namespace larkspan::capability_scan {
namespace asio = boost::asio;
namespace {

struct Kind {
  std::string_view name;
  bool live;
};
// The order here is the order selected_kinds returns. The live flag is matched against the request
// and must agree with the live value that run_check and target_item give their items. A new kind
// also needs a branch in run_check.
constexpr std::array<Kind, 8> kKinds = {{{"codex_version", false},
                                         {"gateway", false},
                                         {"local_clis", false},
                                         {"official_quota", false},
                                         {"quorvel", false},
                                         {"model_check", true},
                                         {"cli_quota", true},
                                         {"quorvel_calibration", true}}};

/// The single scan permit: taken without waiting, given back when the scan ends.
std::atomic<bool>& scan_permit() {
  static std::atomic<bool> taken{false};
  return taken;
}

// exchange(true) returns the old value, so of two scans starting together just one sees false and
// holds the permit. The loser's destructor must not clear the flag, or it would free a permit that
// the winner still uses; hence the held_ test.
class PermitHold {
 public:
  PermitHold() : held_(!scan_permit().exchange(true)) {}
  ~PermitHold() {
    if (held_) scan_permit().store(false);
  }
  PermitHold(const PermitHold&) = delete;
  PermitHold& operator=(const PermitHold&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown failure";
}

/// Runs `work` under `limit`: its result, or the timeout text when the limit passes first.
template <typename T>
asio::awaitable<std::expected<T, std::string>> within(std::chrono::milliseconds limit,
                                                      asio::awaitable<T> work) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto waiting = timer.async_wait(asio::use_awaitable);
  // The operator cancels the loser and resumes only after both have ended, so work that does not
  // react to cancellation can run past its limit.
  auto raced = std::move(work) || std::move(waiting);
  std::variant<T, std::monostate> result;
  try {
    result = co_await std::move(raced);
  } catch (...) {
    co_return std::unexpected(exception_text(std::current_exception()));
  }
  if (result.index() == 0) co_return std::move(std::get<0>(result));
  // Seconds as a double keep fractions: a limit of 1500 ms reads "timeout after 1.5s".
  const auto seconds = std::chrono::duration<double>(limit).count();
  co_return std::unexpected(fmt::format("timeout after {}s", seconds));
}

/// The item of a check this build does not carry.
CheckOutcome not_built(std::string_view kind) {
  return std::unexpected(fmt::format("this build has no {} check", kind));
}

// The check and its kind are borrowed, so the caller must keep them alive until this coroutine
// ends; run_check does so by awaiting it in place.
asio::awaitable<CheckOutcome> run_limited(const std::function<asio::awaitable<CheckResult>()>& check,
                                          std::string_view kind, std::chrono::milliseconds limit) {
  if (!check) co_return not_built(kind);
  auto work = check();
  co_return co_await within(limit, std::move(work));
}

asio::awaitable<CheckOutcome> run_quorvel(bool route_active) {
  auto check = scan_checks().quorvel;
  if (!check) co_return not_built("quorvel");
  // The exception is caught within the task, so it leaves the pool as an ordinary outcome. No
  // timer runs here, as cancelling a wait would not stop a blocking call.
  auto task = [check, route_active]() -> CheckOutcome {
    try {
      return check(route_active);
    } catch (...) {
      return std::unexpected(exception_text(std::current_exception()));
    }
  };
  co_return co_await runtime::on_blocking_pool(std::move(task));
}

/// Merges on the blocking pool (a file write) and tells the user interface. Nothing once the
/// program's exit has begun: a check the exit cut short has no result, and the stored one
/// stays for the next start.
asio::awaitable<void> store(std::string key, std::vector<ScanItem> items) {
  if (runtime::exit_begun()) {
    spdlog::info("[capability-scan] {} not saved: the program is exiting", key);
    co_return;
  }
  // The lambda is mutable so that the items can be moved out of the capture. The merge comes
  // before the event, so a listener that reads the snapshot on it finds the new items.
  auto task = [key = std::move(key), items = std::move(items)]() mutable {
    record_items(key, std::move(items));
    emit_updated();
  };
  co_await runtime::on_blocking_pool(std::move(task));
}

/// The item of one target; every argument by value (the coroutine runs on its own).
asio::awaitable<void> target_item(ScanChecks checks, ScanTarget target, bool gateway, bool remeasure,
                                  Stored snapshot,
                                  std::shared_ptr<std::vector<std::optional<ScanItem>>> items,
                                  std::size_t index) {
  // For a provider id "p1" this gives "gateway:p1" or "model_check:p1". The same text looks up the
  // stored body limit, so its form must stay the same between scans.
  const std::string id = std::string(gateway ? "gateway:" : "model_check:") + target.provider_id;
  CheckOutcome outcome;
  if (gateway) {
    std::optional<BodyLimit> reuse;
    if (!remeasure)
      reuse = cached_body_limit(snapshot, id, redacted_endpoint(target.endpoint), now_unix_secs());
    if (!checks.gateway) {
      outcome = not_built("gateway");
    } else {
      auto work = checks.gateway(target, reuse);
      outcome = co_await within(checks.limit, std::move(work));
    }
  } else if (!checks.model_check) {
    outcome = not_built("model_check");
  } else {
    auto work = checks.model_check(target);
    outcome = co_await within(checks.limit, std::move(work));
  }
  (*items)[index] = make_item(id, !gateway, std::move(outcome));
}

asio::awaitable<void> run_targets(std::string kind, bool remeasure) {
  const auto checks = scan_checks();
  std::vector<ScanTarget> targets;
  if (checks.targets) {
    auto build = [targets_of = checks.targets]() -> std::vector<ScanTarget> {
      try {
        return targets_of();
      } catch (...) {
        // A failure to list the targets counts as having none, and the run goes on to store an
        // empty list.
        return {};
      }
    };
    targets = co_await runtime::on_blocking_pool(std::move(build));
  }
  const bool gateway = kind == "gateway";
  auto snapshot_task = [] { return load_snapshot(); };
  const Stored snapshot = co_await runtime::on_blocking_pool(std::move(snapshot_task));
  // One slot per target lets each coroutine write its own result without touching the others, and
  // keeps the items in target order whatever finishes first. Image relays skipped by the model
  // check leave their slot empty.
  auto items = std::make_shared<std::vector<std::optional<ScanItem>>>(targets.size());
  auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, std::declval<asio::awaitable<void>>(), asio::deferred));
  std::vector<Op> ops;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (!gateway && targets[i].image_relay) continue;
    auto one = target_item(checks, targets[i], gateway, remeasure, snapshot, items, i);
    ops.push_back(asio::co_spawn(executor, std::move(one), asio::deferred));
  }
  if (!ops.empty()) {
    auto group = asio::experimental::make_parallel_group(std::move(ops));
    auto waiting = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    co_await std::move(waiting);
  }
  std::vector<ScanItem> done;
  for (auto& item : *items) {
    if (item) done.push_back(std::move(*item));
  }
  std::string key = kind + ":";
  co_await store(std::move(key), std::move(done));
}

asio::awaitable<void> run_check(std::string kind, bool route_active, bool remeasure) {
  if (kind == "gateway" || kind == "model_check") {
    co_await run_targets(kind, remeasure);
  } else {
    const auto checks = scan_checks();
    CheckOutcome outcome;
    bool live = false;
    if (kind == "quorvel") {
      outcome = co_await run_quorvel(route_active);
    } else {
      // Points into the local copy of the operations, which outlives the await below. The five
      // kinds that reach this branch each match one line; a kind without a line would leave the
      // pointer null when it is dereferenced.
      const std::function<asio::awaitable<CheckResult>()>* check = nullptr;
      if (kind == "codex_version") check = &checks.codex_version;
      if (kind == "local_clis") check = &checks.local_clis;
      if (kind == "official_quota") check = &checks.official_quota;
      if (kind == "cli_quota") check = &checks.cli_quota;
      if (kind == "quorvel_calibration") check = &checks.quorvel_calibration;
      live = kind == "cli_quota" || kind == "quorvel_calibration";
      outcome = co_await run_limited(*check, kind, checks.limit);
    }
    std::vector<ScanItem> items;
    items.push_back(make_item(kind, live, std::move(outcome)));
    // Named first (`store` takes its key by value): g++ 12 may destroy temporaries inside a
    // co_await twice.
    auto storing = store(kind, std::move(items));
    co_await std::move(storing);
    // Runs even when the request did not select "quorvel". If the status cannot be read, the
    // stored item is kept rather than replaced by a warning.
    if (kind == "quorvel_calibration" && checks.quorvel) {
      // The judge's status after the verdict just stored.
      auto refreshed = co_await run_quorvel(route_active);
      if (refreshed) {
        std::vector<ScanItem> again;
        again.push_back(make_item("quorvel", false, std::move(refreshed)));
        std::string key = "quorvel";
        co_await store(std::move(key), std::move(again));
      }
    }
  }
  finish_running(kind);
}

}  // namespace

std::vector<std::string> selected_kinds(const RunRequest& request) {
  std::vector<std::string> kinds;
  for (const auto& kind : kKinds) {
    // With free on and live off, an only list of "cli_quota" gives no kinds: naming a live kind
    // does not switch live checks on. Names that match no kind are ignored.
    if (kind.live ? !request.live : !request.free) continue;
    if (!request.only.empty() &&
        std::find(request.only.begin(), request.only.end(), kind.name) == request.only.end()) {
      continue;
    }
    kinds.emplace_back(kind.name);
  }
  return kinds;
}

ScanChecks& scan_checks() {
  static ScanChecks checks;
  return checks;
}

ScanItem make_item(std::string id, bool live, CheckOutcome outcome) {
  ScanItem item;
  item.id = std::move(id);
  // The time the outcome became an item, not when the check started; cached_body_limit measures
  // age from it.
  item.checked_at = now_unix_secs();
  item.live = live;
  if (outcome) {
    item.status = outcome->status;
    item.detail.facts = std::move(outcome->facts);
  } else {
    item.status = CheckStatus::Warn;
    item.detail.facts = FailedFacts{std::move(outcome.error())};
  }
  return item;
}

std::optional<BodyLimit> cached_body_limit(const Stored& snapshot, std::string_view id,
                                           std::string_view endpoint, std::int64_t now) {
  for (const auto& item : snapshot.items) {
    if (item.id != id) continue;
    const auto* facts = std::get_if<gateway::Facts>(&item.detail.facts);
    if (facts == nullptr) return std::nullopt;
    // A time in the future counts as recent.
    if (now - item.checked_at >= kMeasurementLifetimeSecs) return std::nullopt;
    // An error alone is no measurement, so the ladder has to run again. An error beside an
    // accepted size can be reused, and so can a record where nothing was accepted but no error
    // arose.
    if (facts->body_limit.error && !facts->body_limit.accepted_bytes) return std::nullopt;
    if (facts->endpoint != endpoint) return std::nullopt;
    return facts->body_limit;
  }
  return std::nullopt;
}

asio::awaitable<std::expected<ScanView, std::string>> run_requested_scan(bool route_active,
                                                                         RunRequest request) {
  // Held in the coroutine's frame, so it is given back on each way out, and on success only after
  // the view has been read.
  PermitHold permit;
  if (!permit.held()) co_return std::unexpected(std::string(kBusyText));
  const auto kinds = selected_kinds(request);
  // Marked before the event, so the first update already finds the kinds as running.
  set_running(kinds);
  auto announce = [] { emit_updated(); };
  co_await runtime::on_blocking_pool(announce);
  auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, std::declval<asio::awaitable<void>>(), asio::deferred));
  std::vector<Op> ops;
  for (const auto& kind : kinds) {
    // With deferred this only describes the start; the checks begin when the group is awaited
    // below.
    ops.push_back(asio::co_spawn(executor, run_check(kind, route_active, request.remeasure), asio::deferred));
  }
  if (!ops.empty()) {
    auto group = asio::experimental::make_parallel_group(std::move(ops));
    auto waiting = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    co_await std::move(waiting);
  }
  // Clears what is left of the running list, also for a check that ended by exception before its
  // finish_running.
  set_running({});
  co_await runtime::on_blocking_pool(announce);
  auto view_task = [] { return snapshot_with_state(); };
  co_return co_await runtime::on_blocking_pool(std::move(view_task));
}

asio::awaitable<void> first_run_task(std::function<bool()> route_active, std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  const bool active = route_active ? route_active() : false;
  spdlog::info("[capability-scan] 首次运行，开始免费扫描");
  RunRequest request;
  auto result = co_await run_requested_scan(active, std::move(request));
  // When another scan holds the permit, this one is logged and not tried again.
  if (!result) spdlog::info("[capability-scan] 首次扫描未运行: {}", result.error());
  // The checks read Codex's whole file on the blocking pool; no command's end follows them.
  memory_release::release_soon();
}

}  // namespace larkspan::capability_scan
