#include "capability_scan/official.hpp"

namespace larkspan::capability_scan::official {

CheckStatus quota_status(const Facts& facts) {
  if (!facts.signed_in) return CheckStatus::Skipped;
  if (facts.exhausted || facts.auth_blocked) return CheckStatus::Fail;
  for (const auto* window : {&facts.short_window, &facts.weekly, &facts.monthly}) {
    if (*window && (*window)->remaining_percent < kLowRemainingPercent) return CheckStatus::Warn;
  }
  if (facts.last_error) return CheckStatus::Warn;
  return CheckStatus::Ok;
}

}  // namespace larkspan::capability_scan::official
