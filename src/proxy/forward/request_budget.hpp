// RequestBudget: what one client request may cost upstream across all its
// retries, failovers and fallbacks: a cap on sends (the retry allowance + 2)
// and one deadline. Shared by reference among everything serving the request
// through the request's extensions; once attached it is never replaced.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "proxy/core/http_types.hpp"
#include "proxy/core/proxy_error.hpp"

namespace larkspan::proxy::forward {

class RequestBudget {
 public:
  using Clock = std::chrono::steady_clock;

  /// time allowed = the override when it applies and is not zero, else the
  /// base when not zero, else 600 s; max sends = retry allowance + 2 (saturating).
  static std::shared_ptr<RequestBudget> create(std::uint64_t retry_allowance, std::chrono::nanoseconds base,
                                               std::chrono::nanoseconds override_limit,
                                               bool override_applies);

  /// Grants one send, or refuses with the deadline kind (checked first) or the send-budget kind.
  ProxyResult<void> try_begin_send();

  std::uint64_t sends_used() const { return sends_.load(); }
  std::uint64_t max_sends() const { return max_sends_; }
  std::chrono::nanoseconds time_limit() const { return total_; }
  Clock::time_point deadline() const { return deadline_; }

 private:
  RequestBudget(std::uint64_t max_sends, std::chrono::nanoseconds total);
  std::atomic<std::uint64_t> sends_{0};
  std::uint64_t max_sends_;
  std::chrono::nanoseconds total_;
  Clock::time_point deadline_;
};

/// The request's budget, if it has one.
std::shared_ptr<RequestBudget> budget_of(const core::Extensions& extensions);

/// Called by the upstream attempt right before each send: a request without a
/// budget is granted; a granted send counts in the access-log outcome.
ProxyResult<void> try_acquire_send(const core::Extensions& extensions);

}  // namespace larkspan::proxy::forward
