#include "proxy/forward/request_budget.hpp"

#include <limits>

#include "proxy/access_log/outcome_slot.hpp"

namespace larkspan::proxy::forward {

std::shared_ptr<RequestBudget> RequestBudget::create(std::uint64_t retry_allowance,
                                                     std::chrono::nanoseconds base,
                                                     std::chrono::nanoseconds override_limit,
                                                     bool override_applies) {
  std::chrono::nanoseconds total = std::chrono::seconds(600);
  if (override_applies && override_limit.count() > 0) {
    total = override_limit;
  } else if (base.count() > 0) {
    total = base;
  }
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t max_sends = retry_allowance > kMax - 2 ? kMax : retry_allowance + 2;
  return std::shared_ptr<RequestBudget>(new RequestBudget(max_sends, total));
}

RequestBudget::RequestBudget(std::uint64_t max_sends, std::chrono::nanoseconds total)
    : max_sends_(max_sends),
      total_(total),
      deadline_(Clock::now() + std::chrono::duration_cast<Clock::duration>(total)) {}

ProxyResult<void> RequestBudget::try_begin_send() {
  if (Clock::now() >= deadline_) return error::fail(ProxyError::request_deadline_exceeded());
  std::uint64_t used = sends_.load();
  do {
    if (used >= max_sends_) return error::fail(ProxyError::request_send_budget_exceeded());
  } while (!sends_.compare_exchange_weak(used, used + 1));
  return {};
}

std::shared_ptr<RequestBudget> budget_of(const core::Extensions& extensions) {
  return extensions.get_shared<RequestBudget>();
}

ProxyResult<void> try_acquire_send(const core::Extensions& extensions) {
  if (auto budget = budget_of(extensions)) {
    if (auto granted = budget->try_begin_send(); !granted) return granted;
  }
  access_log::count_attempt(extensions);
  return {};
}

}  // namespace larkspan::proxy::forward
