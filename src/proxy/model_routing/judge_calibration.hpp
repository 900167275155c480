// What the capability scan keeps about the Quorvel judge and shares with it: the
// judge-unavailable mark the scan sets and the judge's availability reads, and
// the reliability rule and record of the judge's self-check. Plain data and one
// small process-wide mark; never calls the judge itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/support/record.hpp"

namespace larkspan::proxy::model_routing {

/// How long a judge-unavailable mark is honoured, in seconds (inclusive).
inline constexpr std::int64_t kJudgeUnavailableSeconds = 259'199;

/// The scan's finding that the judge does not work on one connection.
struct JudgeUnavailableMark {
  std::optional<std::string> connection_key;  // none: the calibration named no backend, matching none
  std::int64_t at = 0;                        // Unix seconds

  friend bool operator==(const JudgeUnavailableMark&, const JudgeUnavailableMark&) = default;
};

/// The current mark, if any (a copy, taken under the mark's own lock).
std::optional<JudgeUnavailableMark> judge_unavailable_mark();
/// Sets or clears the mark; a change is told to the mark's listener, outside the lock.
void set_judge_unavailable_mark(std::optional<JudgeUnavailableMark> mark);
/// What follows the judge's availability hears of every change of the mark (the judge's
/// start-up sets it; empty: nobody listens). It runs on the setter's thread and must
/// hand any blocking work on.
void set_judge_mark_listener(std::function<void()> listener);

/// One answer of the judge self-check.
struct CalibrationAnswer {
  std::string id;
  bool expected = false;
  std::optional<double> yes;

  friend bool operator==(const CalibrationAnswer&, const CalibrationAnswer&) = default;
  static constexpr auto schema() {
    using namespace record;
    using S = CalibrationAnswer;
    return define("CalibrationAnswer", field("id", &S::id), field("expected", &S::expected),
                  field("yes", &S::yes).write_null());
  }
};

/// The scan's record of the judge self-check.
struct Calibration {
  std::string verdict;  // "reliable", "unreliable", "error", "not_configured"
  std::optional<std::string> backend;
  std::optional<std::string> backend_key;
  std::vector<CalibrationAnswer> answers;
  std::optional<std::string> error;

  friend bool operator==(const Calibration&, const Calibration&) = default;
  static constexpr auto schema() {
    using namespace record;
    using S = Calibration;
    return define("Calibration", field("verdict", &S::verdict), field("backend", &S::backend).write_null(),
                  field("backendKey", &S::backend_key).write_null(),
                  field("answers", &S::answers).defaulted(), field("error", &S::error).write_null());
  }
};

/// The scan's check status of an entry.
enum class ScanCheckStatus { Skipped, Ok, Warn, Fail };
std::string_view scan_check_status_text(ScanCheckStatus status);

/// The verdict over the yes probabilities of the self-check, with one answer per
/// calibration question ("english" yes, "japanese" no, "number" yes): "error" when
/// one is missing, "reliable" when every (yes > 0.5) matches, else "unreliable".
std::pair<std::string, std::vector<CalibrationAnswer>> judge_reliability_verdict(
    const std::map<std::string, double>& yes_by_id);

}  // namespace larkspan::proxy::model_routing
