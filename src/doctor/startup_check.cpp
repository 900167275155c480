/*
 * Runs a doctor scan at start-up, cuts its findings down to a sorted list of items and keeps the
 * resulting report for later callers. A run holds one process-wide lock from the cache test to the
 * store; in between it waits for the route, scans, then asks for the compatibility status with a
 * time limit. A scan error ends the run and leaves the cached report as it was, while a silent
 * route or a missing compatibility status does not stop it.
 */
#include "doctor/startup_check.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/support/text.hpp"
#include "doctor/time_limit.hpp"
#include "usage/codex_compat/data_feed.hpp"

namespace larkspan::doctor::startup_check {

namespace {

constexpr auto kRouteWait = std::chrono::seconds(10);
constexpr auto kRouteAsk = std::chrono::seconds(2);
constexpr auto kRoutePause = std::chrono::milliseconds(500);
constexpr auto kCompatLimit = std::chrono::seconds(10);

struct Slot {
  codex_compat::FetchLock lock;
  std::optional<StartupCheckReport> report;
};

Slot& last_report() {
  // A heap object behind a static pointer has no destructor run at exit, so a coroutine still
  // holding the lock then has a valid slot.
  static auto* const slot = new Slot;  // process-wide, never destroyed
  return *slot;
}

/// Waits until the proxy is not taking Codex over or its route is ready, at most 10 s.
boost::asio::awaitable<void> wait_for_route(const ScanProbes& probes,
                                            std::chrono::steady_clock::time_point start) {
  auto executor = co_await boost::asio::this_coro::executor;
  // The limit is tested once per round, and a round may take about 2.5 s: up to 2 s for the answer
  // and 0.5 s of pause.
  while (std::chrono::steady_clock::now() - start < kRouteWait) {
    // The outer level is empty when the probe is not set or gave no answer within 2 s, the inner
    // one when it answered that no state is available. Both mean asking again after the pause.
    std::optional<std::optional<RouteState>> status;
    if (probes.route) {
      auto asking = blocking_within(probes.route, kRouteAsk);
      status = co_await std::move(asking);
    }
    if (status && *status && (!(*status)->codex || (*status)->codex_route_ready)) co_return;
    boost::asio::steady_timer pause(executor, kRoutePause);
    boost::system::error_code ec;
    co_await pause.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
}

std::string debug_list(const std::vector<StartupCheckItem>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += text::debug_quoted(items[i].code);
  }
  return out + "]";
}

}  // namespace

const std::vector<std::string_view> kAttentionCodes = {
    "installationMissing", "desktopAppUnrecognized", "invalidToml",           "missingProvider",
    "missingReference",    "homeMismatch",           "configRecoveryPending", "configRecoveryUnreadable",
    "envRequiredMissing",  "routeNotReady",          "listenerNotRunning",    "listenerBindFailed",
    "loginCheckFailed"};

std::optional<std::string> advisory_status(const codex_compat::CompatAdvisoryView& advisory) {
  if (advisory.severity == "critical") return "fail";
  if (advisory.severity == "warn" && advisory.client_action != "none") return "warning";
  return std::nullopt;
}

std::vector<StartupCheckItem> items_from(const DoctorReport& report,
                                         const std::optional<codex_compat::CompatReport>& compat) {
  std::vector<StartupCheckItem> items;
  for (const auto& check : report.checks) {
    if (check.status != "warning" && check.status != "fail") continue;
    // Status and code must both qualify: a failed check whose code is not in the table gives no
    // item.
    if (std::find(kAttentionCodes.begin(), kAttentionCodes.end(), check.code) == kAttentionCodes.end())
      continue;
    items.push_back({check.code, check.status, check.subject, check.evidence, std::nullopt, false});
  }
  if (compat) {
    // The status lists only advisories that affect the installed version or are an upgrade
    // risk for it; both need the user's attention.
    for (const auto& advisory : compat->advisories) {
      const auto status = advisory_status(advisory);
      if (!status) continue;
      std::vector<std::string> evidence;
      if (report.native_version) evidence.push_back(*report.native_version);
      items.push_back(
          {"compatAdvisory", *status, advisory.id, std::move(evidence), record::to_value(advisory), false});
    }
    // A stale key is listed whether or not the program can remove it; only one it can offers it.
    for (const auto& key : compat->stale_keys) {
      std::vector<std::string> evidence;
      if (key.removed_in) evidence.push_back(*key.removed_in);
      items.push_back(
          {"compatStaleKey", "warning", key.key, std::move(evidence), std::nullopt, key.removable});
    }
  }
  // Items of equal status and code keep their order of insertion. For example, warning
  // envRequiredMissing, fail invalidToml, warning compatStaleKey become invalidToml,
  // compatStaleKey, envRequiredMissing.
  std::stable_sort(items.begin(), items.end(), [](const StartupCheckItem& a, const StartupCheckItem& b) {
    const bool fa = a.status == "fail";
    const bool fb = b.status == "fail";
    if (fa != fb) return fa;
    return a.code < b.code;
  });
  return items;
}

boost::asio::awaitable<std::expected<StartupCheckReport, std::string>> run(bool force, StartupProbes probes) {
  Slot& slot = last_report();
  co_await slot.lock.lock();
  // Unlocks on every way out, including the early returns; otherwise the next caller would wait
  // forever.
  struct Release {
    codex_compat::FetchLock& lock;
    ~Release() { lock.unlock(); }
  } release{slot.lock};
  // Tested after taking the lock, so a caller that waited for a run gets that run's report; a
  // forced caller scans again.
  if (!force && slot.report) co_return *slot.report;

  const auto start = std::chrono::steady_clock::now();
  auto waiting = wait_for_route(probes.scan, start);
  co_await std::move(waiting);
  auto scanning = run_scan(DoctorRequest{}, probes.scan);
  auto scanned = co_await std::move(scanning);
  if (!scanned) co_return std::unexpected(std::move(scanned.error()));

  StartupCheckReport report;
  report.codex_version = scanned->native_version;
  std::optional<codex_compat::CompatReport> compat;
  if (probes.compat_status) {
    auto status_work = probes.compat_status(report.codex_version);
    auto asking = awaitable_within(std::move(status_work), kCompatLimit);
    // Empty after 10 s without a result, or when the query threw; the report is then built, and
    // cached, from the scan alone.
    compat = co_await std::move(asking);
  }
  report.items = items_from(*scanned, compat);
  // Counts the wait for the route but not the wait for the lock.
  report.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
          .count());
  if (report.items.empty()) {
    spdlog::info("打开时环境检查：全部正常，用时 {} ms", report.duration_ms);
  } else {
    spdlog::warn("打开时环境检查：{} 项需要处理 {}，用时 {} ms", report.items.size(),
                 debug_list(report.items), report.duration_ms);
  }
  report.checked_at = now_rfc3339();
  slot.report = report;
  co_return report;
}

}  // namespace larkspan::doctor::startup_check
