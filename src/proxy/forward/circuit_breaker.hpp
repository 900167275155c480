// Provider routing: one circuit breaker per application and provider, the
// provider router that orders the candidates and records outcomes, the
// per-request budget of upstream sends and waiting time, and the model mapper.
// Called by the handler context and the forwarder. Never holds a lock across a
// wait and never lets a failed health write end a request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace larkspan::proxy::forward {

/// The three states of a breaker with their stored values.
enum class CircuitState : std::uint8_t { Closed = 0, Open = 1, HalfOpen = 2 };

/// The thresholds of one breaker (defaults used when proxy_config is unreadable).
struct CircuitBreakerConfig {
  std::uint32_t failure_threshold = 4;
  std::uint32_t success_threshold = 2;
  std::uint64_t timeout_seconds = 60;
  double error_rate_threshold = 0.6;
  std::uint32_t min_requests = 10;
};

/// The answer of `allow_request`.
struct AllowResult {
  bool allowed = false;
  bool used_half_open_permit = false;
  std::uint64_t permit_id = 0;
};

/// A monotonic clock that tests can replace.
using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;

/// One circuit breaker, shared by the router's map and every request holding it.
class CircuitBreaker {
 public:
  using Clock = std::chrono::steady_clock;
  /// How long a half-open probe may hold its permit before another request takes it over.
  static constexpr std::uint64_t kPermitTakeoverSeconds = 900;

  explicit CircuitBreaker(CircuitBreakerConfig config, MonotonicNow now = {});

  AllowResult allow_request();
  /// The router's availability test: Closed and HalfOpen are available; Open
  /// only after its timeout, turning HalfOpen first. Takes no permit.
  bool is_available();
  AllowResult try_acquire_half_open_permit();
  void release_half_open_permit();
  void record_success(bool used_half_open_permit);
  void record_failure(bool used_half_open_permit);
  void transition_to_open();
  void transition_to_half_open();
  void transition_to_closed();

  CircuitState state() const;
  CircuitBreakerConfig config() const;
  std::uint32_t consecutive_failures() const { return consecutive_failures_.load(); }
  std::uint32_t consecutive_successes() const { return consecutive_successes_.load(); }
  std::uint32_t total_requests() const { return total_requests_.load(); }
  std::uint32_t failed_requests() const { return failed_requests_.load(); }

 private:
  Clock::time_point now() const;
  /// Open and the timeout has passed since it opened.
  bool open_timeout_passed() const;

  mutable std::shared_mutex state_mutex_;
  CircuitState state_ = CircuitState::Closed;
  mutable std::shared_mutex opened_mutex_;
  std::optional<Clock::time_point> opened_at_;
  const CircuitBreakerConfig config_;
  std::atomic<std::uint32_t> consecutive_failures_{0};
  std::atomic<std::uint32_t> consecutive_successes_{0};
  std::atomic<std::uint32_t> total_requests_{0};
  std::atomic<std::uint32_t> failed_requests_{0};
  std::mutex permit_mutex_;
  std::uint64_t next_permit_id_ = 0;
  std::optional<std::pair<std::uint64_t, Clock::time_point>> permit_holder_;
  MonotonicNow now_;
};

}  // namespace larkspan::proxy::forward
