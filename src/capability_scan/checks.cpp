/*
 * Adapts the separate check modules to the one result shape the driver works with: each adapter
 * gets a pair of status and facts from a module and repacks it as a CheckResult. install_checks
 * puts the adapters into the process-wide operations record, where the driver finds them when a
 * scan runs. Only empty slots are filled, so an operation placed there earlier stays in force.
 */
#include "capability_scan/checks.hpp"

#include "capability_scan/codex_version.hpp"
#include "capability_scan/driver.hpp"
#include "capability_scan/gateway.hpp"
#include "capability_scan/local_cli.hpp"
#include "capability_scan/model_check.hpp"
#include "capability_scan/quorvel_check.hpp"
#include "database/database.hpp"

namespace larkspan::capability_scan {
namespace {

boost::asio::awaitable<CheckResult> gateway_check(ScanTarget target, std::optional<BodyLimit> stored) {
  // Named before the co_await, as in the driver, because g++ 12 may destroy temporaries inside a
  // co_await twice.
  auto checking = gateway::check_gateway(std::move(target), std::move(stored));
  auto [status, facts] = co_await std::move(checking);
  co_return CheckResult{status, std::move(facts)};
}

boost::asio::awaitable<CheckResult> codex_version_check() {
  auto checking = codex_version::check_codex_version();
  auto [status, facts] = co_await std::move(checking);
  co_return CheckResult{status, std::move(facts)};
}

boost::asio::awaitable<CheckResult> local_clis_check() {
  auto checking = local_cli::scan_found_clis();
  auto [status, facts] = co_await std::move(checking);
  co_return CheckResult{status, std::move(facts)};
}

boost::asio::awaitable<CheckResult> cli_quota_check() {
  // No agent run outlasts the check's own limit.
  const auto deadline = std::chrono::steady_clock::now() + scan_checks().limit;
  // The deadline is one absolute time for the whole call: with the default limit of 240 s, an
  // agent run that starts 50 s in has 190 s before it.
  auto checking = local_cli::scan_local_clis(deadline);
  auto [status, facts] = co_await std::move(checking);
  co_return CheckResult{status, std::move(facts)};
}

boost::asio::awaitable<CheckResult> provider_models_check(ScanTarget target) {
  auto checking = model_check::check_models(std::move(target));
  auto [status, facts] = co_await std::move(checking);
  co_return CheckResult{status, std::move(facts)};
}

// A plain function, not a coroutine: the driver calls it on the blocking pool, without a time
// limit.
CheckResult judge_status_check(bool route_active) {
  auto [status, facts] = quorvel_check::current_judge_status(route_active);
  return CheckResult{status, std::move(facts)};
}

boost::asio::awaitable<CheckResult> calibration_check() {
  auto asking = quorvel_check::run_calibration();
  auto [status, facts] = co_await std::move(asking);
  co_return CheckResult{status, std::move(facts)};
}

}  // namespace

void install_checks(std::shared_ptr<database::Database> database) {
  auto& checks = scan_checks();
  // The closure shares ownership of the database, which therefore lives as long as this operation
  // is installed. With a null database this leaves the slot as it is.
  if (!checks.targets && database) {
    checks.targets = [database] { return gateway::build_targets(*database); };
  }
  if (!checks.gateway) checks.gateway = &gateway_check;
  if (!checks.model_check) checks.model_check = &provider_models_check;
  if (!checks.codex_version) checks.codex_version = &codex_version_check;
  if (!checks.local_clis) checks.local_clis = &local_clis_check;
  if (!checks.cli_quota) checks.cli_quota = &cli_quota_check;
  if (!checks.quorvel) checks.quorvel = &judge_status_check;
  if (!checks.quorvel_calibration) checks.quorvel_calibration = &calibration_check;
}

}  // namespace larkspan::capability_scan
