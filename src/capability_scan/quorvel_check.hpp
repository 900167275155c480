// The judge checks of the scan: the judge's backend status (with the exclusion an
// unreliable calibration set) and the calibration answers as the scan keeps them.
// Reaches the judge only through the link its start-up fills; keeps nothing itself.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <utility>

#include "capability_scan/facts.hpp"
#include "capability_scan/records.hpp"
#include "proxy/model_routing/judge_calibration.hpp"
#include "proxy/model_routing/judge_scan_link.hpp"

namespace larkspan::capability_scan::quorvel_check {

/// How long after an unreliable calibration the judge's backend stays excluded.
inline constexpr std::int64_t kExclusionSecs = 259'200;

/// The status and facts of the "quorvel" item from the judge's reading, the
/// exclusion record and the time (pure).
std::pair<CheckStatus, Facts> judge_backend_status(
    const proxy::model_routing::JudgeStatusReading& reading,
    const std::optional<proxy::model_routing::JudgeUnavailableMark>& mark, std::int64_t now);

/// The same from the judge's current reading (none plugged in: not available). Blocking.
std::pair<CheckStatus, Facts> current_judge_status(bool route_active);

/// The judge's calibration record as the snapshot keeps it (an unknown verdict is an error).
Calibration scan_calibration(const proxy::model_routing::Calibration& calibration);

/// The "quorvel_calibration" check: the judge's self-check; without a judge linked in,
/// not configured.
boost::asio::awaitable<std::pair<CheckStatus, Calibration>> run_calibration();

}  // namespace larkspan::capability_scan::quorvel_check
