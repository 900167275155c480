#include "capability_scan/quorvel_check.hpp"

#include "capability_scan/snapshot.hpp"

namespace larkspan::capability_scan::quorvel_check {
namespace {

namespace routing = proxy::model_routing;

CheckStatus scan_status_of(routing::ScanCheckStatus status) {
  switch (status) {
    case routing::ScanCheckStatus::Skipped:
      return CheckStatus::Skipped;
    case routing::ScanCheckStatus::Ok:
      return CheckStatus::Ok;
    case routing::ScanCheckStatus::Warn:
      return CheckStatus::Warn;
    case routing::ScanCheckStatus::Fail:
      return CheckStatus::Fail;
  }
  return CheckStatus::Warn;
}

}  // namespace

std::pair<CheckStatus, Facts> judge_backend_status(const routing::JudgeStatusReading& reading,
                                                   const std::optional<routing::JudgeUnavailableMark>& mark,
                                                   std::int64_t now) {
  Facts facts;
  facts.available = reading.available;
  facts.backend = reading.backend;
  facts.model = reading.model;
  facts.transport = reading.transport;
  facts.consecutive_failures = reading.consecutive_failures;
  facts.paused = reading.paused_until && *reading.paused_until > now;
  facts.last_error = reading.last_error;
  const bool excluded = mark && mark->connection_key && reading.current_connection_key &&
                        now - mark->at <= routing::kJudgeUnavailableSeconds &&
                        *reading.current_connection_key == *mark->connection_key;
  if (excluded) {
    facts.disabled_by_scan = true;
    if (mark->at + kExclusionSecs > now) facts.disabled_until = mark->at + kExclusionSecs;
    return {CheckStatus::Fail, std::move(facts)};
  }
  CheckStatus status = CheckStatus::Ok;
  if (!facts.available) {
    status = CheckStatus::Skipped;
  } else if (facts.consecutive_failures > 0 || facts.paused) {
    status = CheckStatus::Warn;
  }
  return {status, std::move(facts)};
}

std::pair<CheckStatus, Facts> current_judge_status(bool route_active) {
  routing::JudgeStatusReading reading;
  if (auto source = routing::judge_status_source()) reading = source(route_active);
  return judge_backend_status(reading, routing::judge_unavailable_mark(), now_unix_secs());
}

Calibration scan_calibration(const routing::Calibration& calibration) {
  Calibration out;
  out.verdict = CalibrationVerdict::Error;
  for (const auto& spelling : kCalibrationVerdictSpellings) {
    if (spelling.text == calibration.verdict) out.verdict = spelling.value;
  }
  out.backend = calibration.backend;
  out.backend_key = calibration.backend_key;
  for (const auto& answer : calibration.answers)
    out.answers.push_back(CalibrationAnswer{answer.id, answer.expected, answer.yes});
  out.error = calibration.error;
  return out;
}

boost::asio::awaitable<std::pair<CheckStatus, Calibration>> run_calibration() {
  auto check = routing::judge_self_check();
  if (!check) {
    Calibration none;
    none.verdict = CalibrationVerdict::NotConfigured;
    co_return std::pair{CheckStatus::Skipped, std::move(none)};
  }
  auto asking = check();
  auto [status, calibration] = co_await std::move(asking);
  co_return std::pair{scan_status_of(status), scan_calibration(calibration)};
}

}  // namespace larkspan::capability_scan::quorvel_check
