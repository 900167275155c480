// The official quota check's verdict, and the hook through which start-up hands
// the scan the official quota reading (another feature owns that reading).
#pragma once

#include "capability_scan/facts.hpp"
#include "capability_scan/records.hpp"

namespace larkspan::capability_scan::official {

inline constexpr double kLowRemainingPercent = 10.0;

/// skipped when not signed in; fail when exhausted or blocked; warn when a window
/// is below 10 % or an error is stored; ok otherwise.
CheckStatus quota_status(const Facts& facts);

}  // namespace larkspan::capability_scan::official
