// The scan driver: the single scan permit, the selected checks run side by side
// under their time limit, each finished check merged into the snapshot and
// announced. Called by the run command and the first-run task; never runs two scans.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/support/record.hpp"
#include "capability_scan/records.hpp"
#include "capability_scan/target.hpp"

namespace larkspan::capability_scan {

inline constexpr std::string_view kBusyText = "能力扫描正在进行，请等待当前扫描完成。";
inline constexpr std::chrono::seconds kCheckLimit{240};

/// The argument of a scan.
struct RunRequest {
  bool free = true;
  bool live = false;
  std::vector<std::string> only;
  bool remeasure = false;

  static constexpr auto schema() {
    using namespace record;
    return define("RunRequest", field("free", &RunRequest::free).defaulted(),
                  field("live", &RunRequest::live).defaulted(), field("only", &RunRequest::only).defaulted(),
                  field("remeasure", &RunRequest::remeasure).defaulted());
  }
};

/// The kind names of a request, in their fixed order.
std::vector<std::string> selected_kinds(const RunRequest& request);

/// What a check hands back: its status and facts.
struct CheckResult {
  CheckStatus status = CheckStatus::Ok;
  DetailFacts facts;
};
/// A result, or the text of why the check could not be carried out.
using CheckOutcome = std::expected<CheckResult, std::string>;

/// The check operations a scan runs. An operation left empty gives a "failed"
/// item saying this build has no such check.
struct ScanChecks {
  std::function<boost::asio::awaitable<CheckResult>()> codex_version;
  std::function<boost::asio::awaitable<CheckResult>()> local_clis;
  std::function<boost::asio::awaitable<CheckResult>()> official_quota;
  std::function<CheckResult(bool route_active)> quorvel;  // blocking, no time limit
  std::function<boost::asio::awaitable<CheckResult>()> cli_quota;
  std::function<boost::asio::awaitable<CheckResult>()> quorvel_calibration;
  std::function<std::vector<ScanTarget>()> targets;  // blocking
  std::function<boost::asio::awaitable<CheckResult>(ScanTarget, std::optional<BodyLimit>)> gateway;
  std::function<boost::asio::awaitable<CheckResult>(ScanTarget)> model_check;
  /// The limit of every check but "quorvel".
  std::chrono::milliseconds limit = kCheckLimit;
};

/// The process-wide check operations (start-up fills them; tests replace them).
ScanChecks& scan_checks();

/// Builds an item; a failure becomes "warn" with a "failed" detail.
ScanItem make_item(std::string id, bool live, CheckOutcome outcome);

/// The stored body limit of a gateway item, when it may be reused for `endpoint`.
std::optional<BodyLimit> cached_body_limit(const Stored& snapshot, std::string_view id,
                                           std::string_view endpoint, std::int64_t now);

/// Runs one scan and gives the view after it, or the busy text when a scan runs.
boost::asio::awaitable<std::expected<ScanView, std::string>> run_requested_scan(bool route_active,
                                                                                RunRequest request);

/// The free scan that runs once, 20 s after a start without a snapshot file.
boost::asio::awaitable<void> first_run_task(std::function<bool()> route_active,
                                            std::chrono::milliseconds delay = std::chrono::seconds(20));

}  // namespace larkspan::capability_scan
