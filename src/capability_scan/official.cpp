#include "capability_scan/official.hpp"

#include "base/runtime/blocking.hpp"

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

boost::asio::awaitable<CheckResult> result_from_view(std::function<Facts()> view_facts) {
  std::optional<Facts> facts;
  try {
    auto building = runtime::on_blocking_pool(std::move(view_facts));
    facts = co_await std::move(building);
  } catch (const std::exception&) {
    facts.reset();
  }
  if (!facts) co_return CheckResult{CheckStatus::Skipped, Facts{}};
  const auto status = quota_status(*facts);
  co_return CheckResult{status, std::move(*facts)};
}

}  // namespace larkspan::capability_scan::official
