#include "capability_scan/quorvel_check.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/support/json_text.hpp"
#include "capability_scan/checks.hpp"
#include "capability_scan/driver.hpp"
#include "capability_scan/snapshot.hpp"
#include "proxy/model_routing/judge_calibration.hpp"
#include "proxy/model_routing/judge_scan_link.hpp"
#include "support/run_on_runtime.hpp"
#include "support/temp_home.hpp"

namespace larkspan::capability_scan {
namespace {

namespace routing = proxy::model_routing;

TEST(JudgeBackendStatus, ExclusionAvailabilityFailuresAndPause) {
  const std::int64_t now = 1'000'000;
  routing::JudgeStatusReading healthy;
  healthy.available = true;
  healthy.backend = "relay";
  healthy.model = "quorvel-latest";
  healthy.transport = "native";
  healthy.current_connection_key = "relay:p1";
  struct Case {
    const char* name;
    routing::JudgeStatusReading reading;
    std::optional<routing::JudgeUnavailableMark> mark;
    CheckStatus status;
    bool disabled;
    std::optional<std::int64_t> until;
  };
  auto with = [&](auto change) {
    auto reading = healthy;
    change(reading);
    return reading;
  };
  const routing::JudgeUnavailableMark fresh{"relay:p1", now - 3600};
  const Case cases[] = {
      {"healthy", healthy, std::nullopt, CheckStatus::Ok, false, std::nullopt},
      {"excluded an hour ago", healthy, fresh, CheckStatus::Fail, true, now - 3600 + 259'200},
      {"at the last second", healthy, routing::JudgeUnavailableMark{"relay:p1", now - 259'199},
       CheckStatus::Fail, true, now + 1},
      {"100 hours ago", healthy, routing::JudgeUnavailableMark{"relay:p1", now - 360'000}, CheckStatus::Ok,
       false, std::nullopt},
      {"other key", healthy, routing::JudgeUnavailableMark{"relay:p2", now - 60}, CheckStatus::Ok, false,
       std::nullopt},
      {"no transport on the current provider", with([](auto& r) {
         r.current_connection_key.reset();
         r.available = false;
       }),
       fresh, CheckStatus::Skipped, false, std::nullopt},
      {"not available", with([](auto& r) { r.available = false; }), std::nullopt, CheckStatus::Skipped, false,
       std::nullopt},
      {"failures", with([](auto& r) { r.consecutive_failures = 2; }), std::nullopt, CheckStatus::Warn, false,
       std::nullopt},
      {"paused", with([&](auto& r) { r.paused_until = now + 10; }), std::nullopt, CheckStatus::Warn, false,
       std::nullopt},
      {"pause over", with([&](auto& r) { r.paused_until = now; }), std::nullopt, CheckStatus::Ok, false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto [status, facts] = quorvel_check::judge_backend_status(c.reading, c.mark, now);
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(facts.disabled_by_scan, c.disabled) << c.name;
    EXPECT_EQ(facts.disabled_until, c.until) << c.name;
  }
  const auto [status, facts] = quorvel_check::judge_backend_status(healthy, std::nullopt, now);
  EXPECT_EQ(record::to_compact(facts),
            R"({"available":true,"backend":"relay","model":"quorvel-latest","transport":"native",)"
            R"("consecutiveFailures":0,"paused":false,"disabledByScan":false})");
}

boost::asio::awaitable<std::pair<routing::ScanCheckStatus, routing::Calibration>> unreliable_judge() {
  routing::Calibration calibration;
  auto [verdict, answers] =
      routing::judge_reliability_verdict({{"english", 0.9}, {"japanese", 0.6}, {"number", 0.8}});
  calibration.verdict = verdict;
  calibration.backend = "relay";
  calibration.backend_key = "relay:p1";
  calibration.answers = std::move(answers);
  co_return std::pair{routing::ScanCheckStatus::Fail, std::move(calibration)};
}

class JudgeScan : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_for_tests();
    scan_checks() = ScanChecks{};
    routing::set_judge_unavailable_mark(std::nullopt);
    install_checks(nullptr);
  }
  void TearDown() override {
    routing::set_judge_scan_link({}, {});
    routing::set_judge_unavailable_mark(std::nullopt);
    scan_checks() = ScanChecks{};
    reset_for_tests();
  }
  testing::TempHome home;
};

TEST_F(JudgeScan, AnUnreliableCalibrationExcludesItsBackendAndTheRefreshedItemShowsIt) {
  bool seen_route_flag = false;
  routing::set_judge_scan_link(
      [&](bool route_active) {
        seen_route_flag = route_active;
        routing::JudgeStatusReading reading;
        reading.available = true;
        reading.backend = "relay";
        reading.current_connection_key = "relay:p1";
        return reading;
      },
      &unreliable_judge);
  RunRequest request{false, true, {"quorvel_calibration"}, false};
  auto view = testing::run_on_runtime(run_requested_scan(true, request));
  ASSERT_TRUE(view);
  EXPECT_TRUE(seen_route_flag);
  ASSERT_EQ(view->items.size(), 2u) << record::to_compact(*view);
  const auto& quorvel = view->items[0];
  const auto& calibration = view->items[1];
  EXPECT_EQ(quorvel.id, "quorvel");
  EXPECT_FALSE(quorvel.live);
  EXPECT_EQ(quorvel.status, CheckStatus::Fail);
  const auto& health = std::get<quorvel_check::Facts>(quorvel.detail.facts);
  EXPECT_TRUE(health.disabled_by_scan);
  EXPECT_EQ(health.disabled_until, calibration.checked_at + 259'200);
  EXPECT_EQ(calibration.id, "quorvel_calibration");
  EXPECT_TRUE(calibration.live);
  EXPECT_EQ(calibration.status, CheckStatus::Fail);
  EXPECT_EQ(
      record::to_compact(calibration.detail),
      R"({"kind":"quorvel_calibration","facts":{"verdict":"unreliable","backend":"relay","backendKey":"relay:p1",)"
      R"("answers":[{"id":"english","expected":true,"yes":0.9},{"id":"japanese","expected":false,"yes":0.6},)"
      R"({"id":"number","expected":true,"yes":0.8}]}})");
  const auto mark = routing::judge_unavailable_mark();
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->connection_key, "relay:p1");
  EXPECT_EQ(mark->at, calibration.checked_at);
}

TEST_F(JudgeScan, WithoutAJudgeLinkedTheChecksSaySoWithoutFailing) {
  RunRequest request{true, true, {"quorvel", "quorvel_calibration"}, false};
  auto view = testing::run_on_runtime(run_requested_scan(false, request));
  ASSERT_TRUE(view);
  ASSERT_EQ(view->items.size(), 2u);
  EXPECT_EQ(view->items[0].status, CheckStatus::Skipped);
  EXPECT_FALSE(std::get<quorvel_check::Facts>(view->items[0].detail.facts).available);
  EXPECT_EQ(view->items[1].status, CheckStatus::Skipped);
  EXPECT_EQ(record::to_compact(view->items[1].detail),
            R"({"kind":"quorvel_calibration","facts":{"verdict":"not_configured","answers":[]}})");
}

TEST(JudgeCalibration, AnUnknownVerdictReadsAsAnError) {
  routing::Calibration odd;
  odd.verdict = "maybe";
  EXPECT_EQ(quorvel_check::scan_calibration(odd).verdict, CalibrationVerdict::Error);
}

}  // namespace
}  // namespace larkspan::capability_scan
