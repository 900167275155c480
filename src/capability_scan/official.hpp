// The official quota check's verdict, and the hook through which start-up hands
// the scan the official quota reading (another feature owns that reading).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "capability_scan/driver.hpp"
#include "capability_scan/facts.hpp"
#include "capability_scan/records.hpp"

namespace larkspan::capability_scan::official {

inline constexpr double kLowRemainingPercent = 10.0;

/// skipped when not signed in; fail when exhausted or blocked; warn when a window
/// is below 10 % or an error is stored; ok otherwise.
CheckStatus quota_status(const Facts& facts);

/// The check's result from the facts of the official quota status view, built by
/// `view_facts` on the blocking pool. A build that fails gives the empty facts with
/// status skipped, and nothing is logged.
boost::asio::awaitable<CheckResult> result_from_view(std::function<Facts()> view_facts);

}  // namespace larkspan::capability_scan::official
