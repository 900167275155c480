// Circuit breaker state changes, thresholds, the single half-open probe and its take-over.
#include "proxy/forward/circuit_breaker.hpp"

#include <gtest/gtest.h>

namespace larkspan::proxy::forward {
namespace {
using namespace std::chrono_literals;

// A clock moved by hand. The time sits behind a shared pointer, so the function given to a breaker
// sees later calls of advance; a copied time point would stay at its first value.
struct FakeClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> at =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  MonotonicNow fn() const {
    return [at = at] { return *at; };
  }
  void advance(std::chrono::seconds s) { *at += s; }
};

// In order: 4 consecutive failures open the breaker, 2 successes close it from half-open, it stays
// open for 60 s, and a failure rate of 0.6 opens it once there are at least 10 requests.
CircuitBreakerConfig codex_seeds() { return {4, 2, 60, 0.6, 10}; }

TEST(CircuitBreaker, FourConsecutiveFailuresOpen) {
  CircuitBreaker b(codex_seeds());
  for (int i = 0; i < 3; ++i) b.record_failure(false);
  EXPECT_EQ(b.state(), CircuitState::Closed);
  EXPECT_EQ(b.consecutive_failures(), 3u);
  b.record_failure(false);
  EXPECT_EQ(b.state(), CircuitState::Open);
  // Opening clears the run of failures but not the totals.
  EXPECT_EQ(b.consecutive_failures(), 0u);
  EXPECT_EQ(b.total_requests(), 4u);  // kept on opening
  EXPECT_FALSE(b.allow_request().allowed);
}

TEST(CircuitBreaker, ErrorRateOpensOnlyFromMinRequests) {
  // F F S F F S F F S: nine outcomes, six failed, never four in a row.
  CircuitBreaker b(codex_seeds());
  const bool pattern[] = {false, false, true, false, false, true, false, false, true};
  // After nine outcomes the rate is 6/9, about 67 %, which is above 60 %, but the breaker stays
  // closed because ten requests are needed.
  for (bool ok : pattern) ok ? b.record_success(false) : b.record_failure(false);
  EXPECT_EQ(b.state(), CircuitState::Closed);
  EXPECT_EQ(b.total_requests(), 9u);
  EXPECT_EQ(b.failed_requests(), 6u);
  // The pattern ended with a success, so this is only the first failure in a row: the rate opens
  // the breaker, not the run.
  b.record_failure(false);  // 7/10 = 70 %
  EXPECT_EQ(b.state(), CircuitState::Open);
}

TEST(CircuitBreaker, SuccessResetsOnlyConsecutiveFailures) {
  CircuitBreaker b(codex_seeds());
  b.record_failure(false);
  b.record_failure(false);
  b.record_success(false);
  EXPECT_EQ(b.consecutive_failures(), 0u);
  EXPECT_EQ(b.total_requests(), 3u);
  EXPECT_EQ(b.failed_requests(), 2u);
}

TEST(CircuitBreaker, OpenWaitsItsTimeoutThenLetsOneProbeThrough) {
  FakeClock clock;
  CircuitBreaker b(codex_seeds(), clock.fn());
  // The timeout counts from here. At 59 s requests are still refused; at 60 s the next call turns
  // the breaker half-open and takes the only permit.
  b.transition_to_open();
  clock.advance(59s);
  EXPECT_FALSE(b.allow_request().allowed);
  EXPECT_FALSE(b.is_available());
  clock.advance(1s);
  auto probe = b.allow_request();
  EXPECT_TRUE(probe.allowed);
  EXPECT_TRUE(probe.used_half_open_permit);
  EXPECT_EQ(probe.permit_id, 1u);
  EXPECT_EQ(b.state(), CircuitState::HalfOpen);
  EXPECT_FALSE(b.allow_request().allowed);  // one probe at a time
  EXPECT_TRUE(b.is_available());            // availability takes no permit

  // A probe that never reports back is taken over after 900 s.
  clock.advance(899s);
  // This refused call does not renew the probe's 900 s, as one second later the permit can be
  // taken over under a new id.
  EXPECT_FALSE(b.allow_request().allowed);
  clock.advance(1s);
  auto takeover = b.allow_request();
  EXPECT_TRUE(takeover.allowed);
  EXPECT_EQ(takeover.permit_id, 2u);
}

TEST(CircuitBreaker, HalfOpenClosesAfterSuccessesAndReopensOnFailure) {
  FakeClock clock;
  CircuitBreaker b(codex_seeds(), clock.fn());
  b.transition_to_open();
  clock.advance(60s);
  auto probe = b.allow_request();
  // One success of the two needed: the permit comes back, but the breaker stays half-open.
  b.record_success(probe.used_half_open_permit);
  EXPECT_EQ(b.state(), CircuitState::HalfOpen);
  probe = b.allow_request();
  ASSERT_TRUE(probe.allowed);  // the permit came back with the success
  // In half-open a single failure opens the breaker again; the four failures of the closed state
  // are not needed.
  b.record_failure(probe.used_half_open_permit);
  EXPECT_EQ(b.state(), CircuitState::Open);  // CB-003, timeout restarts
  clock.advance(59s);
  EXPECT_FALSE(b.allow_request().allowed);
  clock.advance(1s);
  // The argument is evaluated first, so each line takes a permit and then reports its success. The
  // second success closes the breaker, which also clears the totals.
  b.record_success(b.allow_request().used_half_open_permit);
  b.record_success(b.allow_request().used_half_open_permit);
  EXPECT_EQ(b.state(), CircuitState::Closed);
  EXPECT_EQ(b.total_requests(), 0u);
  EXPECT_EQ(b.failed_requests(), 0u);
}

TEST(CircuitBreaker, ReleasedPermitLetsTheNextProbeIn) {
  FakeClock clock;
  CircuitBreaker b(codex_seeds(), clock.fn());
  b.transition_to_open();
  clock.advance(60s);
  ASSERT_TRUE(b.allow_request().used_half_open_permit);
  // Gives the permit back without an outcome, so the totals stay at 0. The next probe gets a new
  // id, 2, instead of using 1 again.
  b.release_half_open_permit();
  auto next = b.allow_request();
  EXPECT_TRUE(next.allowed);
  EXPECT_EQ(next.permit_id, 2u);
  EXPECT_EQ(b.total_requests(), 0u);
}

}  // namespace
}  // namespace larkspan::proxy::forward
