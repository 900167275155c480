/*
 * Decides whether a request may go out and learns from its outcome. Callers ask allow_request,
 * send, then report through record_success or record_failure, handing back used_half_open_permit
 * so that the probe slot is freed. Failures move Closed to Open, an elapsed timeout moves Open to
 * HalfOpen at the next query, and probe results lead to Closed or back to Open. State, opening
 * time and permit each have their own mutex, while the counters are atomics.
 */
#include "proxy/forward/circuit_breaker.hpp"

#include <spdlog/spdlog.h>

namespace larkspan::proxy::forward {

namespace {
// Stops at the maximum, because a wrap to 0 would make a long run of failures look like none. A
// failed exchange reloads old, so the loop goes on with the fresh value.
template <typename T>
std::uint32_t add_one(std::atomic<T>& counter) {
  T old = counter.load();
  while (old != std::numeric_limits<T>::max() && !counter.compare_exchange_weak(old, old + 1)) {
  }
  return old == std::numeric_limits<T>::max() ? old : old + 1;
}
}  // namespace

CircuitBreaker::CircuitBreaker(CircuitBreakerConfig config, MonotonicNow now)
    : config_(config), now_(std::move(now)) {}

CircuitBreaker::Clock::time_point CircuitBreaker::now() const { return now_ ? now_() : Clock::now(); }

CircuitState CircuitBreaker::state() const {
  std::shared_lock lock(state_mutex_);
  return state_;
}

CircuitBreakerConfig CircuitBreaker::config() const { return config_; }

bool CircuitBreaker::open_timeout_passed() const {
  std::shared_lock lock(opened_mutex_);
  if (!opened_at_) return false;
  // Time is cut to whole seconds: with a timeout of 60, 59.9 s counts as 59 and stays Open. The
  // sign is tested before the cast, which would turn a negative span into a huge one.
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now() - *opened_at_).count();
  return elapsed >= 0 && static_cast<std::uint64_t>(elapsed) >= config_.timeout_seconds;
}

AllowResult CircuitBreaker::allow_request() {
  switch (state()) {
    case CircuitState::Closed:
      return {true, false, 0};
    case CircuitState::HalfOpen:
      return try_acquire_half_open_permit();
    case CircuitState::Open:
      break;
  }
  if (!open_timeout_passed()) return {};
  spdlog::info("[{}] 熔断器 Open → HalfOpen (超时恢复)", "CB-001");
  transition_to_half_open();
  // Read again, because another thread may have closed or reopened the breaker since the
  // transition.
  switch (state()) {
    case CircuitState::Closed:
      return {true, false, 0};
    case CircuitState::HalfOpen:
      return try_acquire_half_open_permit();
    case CircuitState::Open:
      return {};
  }
  return {};
}

bool CircuitBreaker::is_available() {
  switch (state()) {
    case CircuitState::Closed:
    case CircuitState::HalfOpen:
      return true;
    case CircuitState::Open:
      break;
  }
  if (!open_timeout_passed()) return false;
  spdlog::info("[{}] 熔断器 Open → HalfOpen (超时恢复)", "CB-001");
  transition_to_half_open();
  return true;
}

AllowResult CircuitBreaker::try_acquire_half_open_permit() {
  std::lock_guard lock(permit_mutex_);
  const auto at = now();
  if (permit_holder_) {
    const auto held = std::chrono::duration_cast<std::chrono::seconds>(at - permit_holder_->second).count();
    // A probe that never reports would block HalfOpen for good, so its permit expires: after 899 s
    // a newcomer is refused, at 900 s it takes over with a new id.
    if (held < static_cast<std::int64_t>(kPermitTakeoverSeconds)) return {};
    spdlog::warn("[{}] HalfOpen 探测名额占用超过 {} 秒未归还，由新请求接管 (permit={})", "CB-007",
                 kPermitTakeoverSeconds, permit_holder_->first);
  }
  ++next_permit_id_;
  permit_holder_ = std::make_pair(next_permit_id_, at);
  return {true, true, next_permit_id_};
}

void CircuitBreaker::release_half_open_permit() {
  std::lock_guard lock(permit_mutex_);
  permit_holder_.reset();
}

void CircuitBreaker::record_success(bool used_half_open_permit) {
  const CircuitState seen = state();
  if (used_half_open_permit) release_half_open_permit();
  consecutive_failures_.store(0);
  add_one(total_requests_);
  if (seen != CircuitState::HalfOpen) return;
  if (add_one(consecutive_successes_) >= config_.success_threshold) {
    spdlog::info("[{}] 熔断器 HalfOpen → Closed (恢复正常)", "CB-002");
    transition_to_closed();
  }
}

void CircuitBreaker::record_failure(bool used_half_open_permit) {
  const CircuitState seen = state();
  if (used_half_open_permit) release_half_open_permit();
  const std::uint32_t failures = add_one(consecutive_failures_);
  const std::uint32_t total = add_one(total_requests_);
  const std::uint32_t failed = add_one(failed_requests_);
  consecutive_successes_.store(0);
  switch (seen) {
    case CircuitState::HalfOpen:
      spdlog::warn("[{}] 熔断器 HalfOpen 探测失败 → Open", "CB-003");
      transition_to_open();
      return;
    // A late result of a request let through earlier is counted but does not restart the timeout.
    case CircuitState::Open:
      return;
    case CircuitState::Closed:
      break;
  }
  if (failures >= config_.failure_threshold) {
    spdlog::warn("[{}] 熔断器触发: 连续失败 {} 次 → Open", "CB-004", failures);
    transition_to_open();
    return;
  }
  // The totals run since the breaker last closed. With the defaults, 6 failures in 10 requests
  // give 0.6 and open it, even without 4 failures in a row.
  if (total >= config_.min_requests && total > 0) {
    const double rate = static_cast<double>(failed) / static_cast<double>(total);
    if (rate >= config_.error_rate_threshold) {
      spdlog::warn("[{}] 熔断器触发: 错误率 {:.1f}% → Open", "CB-005", rate * 100.0);
      transition_to_open();
    }
  }
}

void CircuitBreaker::transition_to_open() {
  {
    std::unique_lock lock(state_mutex_);
    state_ = CircuitState::Open;
  }
  {
    std::unique_lock lock(opened_mutex_);
    opened_at_ = now();
  }
  consecutive_failures_.store(0);
  consecutive_successes_.store(0);
}

void CircuitBreaker::transition_to_half_open() {
  std::unique_lock lock(state_mutex_);
  // When two threads see the timeout pass, the second must change nothing, or it would wipe the
  // successes and the permit gained since the first.
  if (state_ != CircuitState::Open) return;
  state_ = CircuitState::HalfOpen;
  consecutive_successes_.store(0);
  // Takes permit_mutex_ while state_mutex_ is held; taking them in the reverse order elsewhere
  // could deadlock.
  release_half_open_permit();
}

void CircuitBreaker::transition_to_closed() {
  {
    std::unique_lock lock(state_mutex_);
    state_ = CircuitState::Closed;
  }
  consecutive_failures_.store(0);
  consecutive_successes_.store(0);
  total_requests_.store(0);
  failed_requests_.store(0);
}

}  // namespace larkspan::proxy::forward
