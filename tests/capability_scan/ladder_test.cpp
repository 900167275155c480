/*
 * Checks the parts of the scan that turn measurements into verdicts: the body-size ladder, the
 * gateway's model list, the official quota and the judge mark learned from a calibration. Most
 * tests pass plain values to one function and compare the result. The ladder probe instead talks
 * to a FakeGateway over loopback, driven by run_on_runtime. The judge mark outlives a single call,
 * so its test goes through the verdicts in a fixed order and clears the mark at the end.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "base/support/text.hpp"
#include "capability_scan/body_limit.hpp"
#include "capability_scan/gateway.hpp"
#include "capability_scan/official.hpp"
#include "capability_scan/quorvel_check.hpp"
#include "capability_scan/snapshot.hpp"
#include "fake_gateway.hpp"
#include "proxy/model_routing/judge_calibration.hpp"
#include "support/run_on_runtime.hpp"

namespace larkspan::capability_scan {
namespace {

using namespace std::chrono_literals;

TEST(BodyLimitLadder, RungLimitIsThreeTimesTheBaselineWithinThreeToFifteenSeconds) {
  // Three times 400 ms is 1.2 s, raised to the floor of 3 s; 2 s gives 6 s unchanged; 7 s would
  // give 21 s and is cut to 15 s.
  EXPECT_EQ(body_limit::rung_limit(400ms), 3s);
  EXPECT_EQ(body_limit::rung_limit(2s), 6s);
  EXPECT_EQ(body_limit::rung_limit(7s), 15s);
}

TEST(BodyLimitLadder, RecordRungKeepsLargestAcceptedSmallestRejectedAndLastError) {
  // The sizes come out of order on purpose: 5 after 10 must not lower the accepted size, and 20
  // after 30 must lower the rejected one. A 401 counts as accepted, since the body's size was not
  // what was refused. The failure at 15 sets the error but adds no rung.
  BodyLimit limit;
  body_limit::record_rung(limit, 10, body_limit::Accepted{0});
  body_limit::record_rung(limit, 5, body_limit::Accepted{401});
  body_limit::record_rung(limit, 30, body_limit::Rejected{});
  body_limit::record_rung(limit, 20, body_limit::Rejected{});
  body_limit::record_rung(limit, 15, body_limit::Failed{"HTTP 502"});
  EXPECT_EQ(limit.accepted_bytes, 10u);
  EXPECT_EQ(limit.rejected_bytes, 20u);
  EXPECT_EQ(limit.error, "HTTP 502");
  EXPECT_EQ(limit.rungs, (std::vector<Rung>{{10, 0}, {5, 401}, {30, 413}, {20, 413}}));
}

TEST(BodyLimitLadder, AFirstRungRefusalHalvesFromZero) {
  // The first rung of 1,064,960 is above the limit and gets 413. Half of it, 532,480, is let
  // through, and so is 798,720, midway between those two. Their status is 0 because the gateway
  // waits for a body that is not sent, so no reply comes.
  testing::FakeGateway fake(1'000'000);
  auto limit = testing::run_on_runtime(body_limit::probe_body_limit(fake.base_url() + "/responses"));
  EXPECT_EQ(limit.rungs, (std::vector<Rung>{{1'064'960, 413}, {532'480, 0}, {798'720, 0}}));
  EXPECT_EQ(limit.accepted_bytes, 798'720u);
  EXPECT_EQ(limit.rejected_bytes, 1'064'960u);
  EXPECT_EQ(limit.ladder_top, 25'182'208u);
  gateway::Facts facts;
  // The model list is marked as fine, so the warning can come only from the body limit.
  facts.models.ok = true;
  facts.body_limit = limit;
  EXPECT_EQ(gateway::gateway_status(facts), CheckStatus::Warn);
}

TEST(GatewayModels, MissingAndImageModelsFromTheList) {
  const gateway::ModelList list =
      std::vector<std::string>{"GPT-5", "gpt-image-1", "gemini-2.5-flash-image", "flux-pro"};
  // "gpt-5[1m]" is found as "GPT-5": letter case and the bracketed suffix do not count in the
  // match.
  const std::vector<Candidate> candidates = {{"gpt-5[1m]", true}, {"claude-x", true}};
  const auto facts = gateway::models_facts(list, candidates);
  EXPECT_TRUE(facts.ok);
  EXPECT_EQ(facts.count, 4u);
  EXPECT_EQ(facts.missing, (std::vector<std::string>{"claude-x"}));
  EXPECT_EQ(facts.image_models,
            (std::vector<std::string>{"gpt-image-1", "gemini-2.5-flash-image", "flux-pro"}));
  // When the list could not be fetched, no candidate is called missing, because nothing is known
  // about them.
  const auto failed = gateway::models_facts(std::unexpected(std::string("HTTP 401")), candidates);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, "HTTP 401");
  EXPECT_TRUE(failed.missing.empty());
}

TEST(OfficialQuota, StatusFollowsSignInExhaustionWindowsAndErrors) {
  auto facts = [](bool signed_in, bool exhausted, std::optional<double> weekly,
                  std::optional<std::string> error) {
    official::Facts f;
    f.signed_in = signed_in;
    f.exhausted = exhausted;
    if (weekly) f.weekly = official::Window{*weekly, std::nullopt};
    f.last_error = std::move(error);
    return f;
  };
  // Being signed out comes before everything else, even with the quota exhausted and an error set.
  // The cases after it fix the edge of the weekly window: 9.9 warns and 10.0 does not.
  EXPECT_EQ(official::quota_status(facts(false, true, 1.0, "x")), CheckStatus::Skipped);
  EXPECT_EQ(official::quota_status(facts(true, true, 50.0, std::nullopt)), CheckStatus::Fail);
  EXPECT_EQ(official::quota_status(facts(true, false, 9.9, std::nullopt)), CheckStatus::Warn);
  EXPECT_EQ(official::quota_status(facts(true, false, 10.0, std::nullopt)), CheckStatus::Ok);
  EXPECT_EQ(official::quota_status(facts(true, false, std::nullopt, "refresh failed")), CheckStatus::Warn);
}

TEST(OfficialQuota, AStatusViewThatCannotBeBuiltGivesEmptyFactsSkipped) {
  auto built = testing::run_on_runtime(official::result_from_view([] {
    official::Facts f;
    f.signed_in = true;
    f.weekly = official::Window{5.0, std::nullopt};
    return f;
  }));
  EXPECT_EQ(built.status, CheckStatus::Warn);
  // The lambda needs its return type spelled out, since a body that only throws would be deduced
  // as void.
  auto failed = testing::run_on_runtime(
      official::result_from_view([]() -> official::Facts { throw std::runtime_error("view task failed"); }));
  EXPECT_EQ(failed.status, CheckStatus::Skipped);
  const auto* facts = std::get_if<official::Facts>(&failed.facts);
  ASSERT_NE(facts, nullptr);
  EXPECT_EQ(*facts, official::Facts{});
}

TEST(BodyLimitLadder, ErrorTextIsCutAtThreeHundredCharacters) {
  http_client::TransportError error;
  for (int i = 0; i < 400; ++i) error.message += "\xE8\xBF\x9E";  // "连", three bytes
  const std::string cut = body_limit::error_chain_text(error);
  // The input is 400 characters in 1,200 bytes. A cut at 300 bytes would also be valid UTF-8, so
  // the size is what tells the two apart.
  EXPECT_EQ(cut.size(), 900u) << "300 characters, not 300 bytes";
  EXPECT_TRUE(text::is_valid_utf8(cut));
  error.message = "connection refused";
  EXPECT_EQ(body_limit::error_chain_text(error), "connection refused");
}

TEST(LearnedFacts, CalibrationVerdictSetsOrClearsTheJudgeMark) {
  auto with_verdict = [](CalibrationVerdict verdict) {
    Calibration calibration;
    calibration.verdict = verdict;
    calibration.backend_key = "relay-a|judge";
    return Stored{{ScanItem{"quorvel_calibration", 77, CheckStatus::Warn, true, Detail{calibration}}}};
  };
  apply_learned_facts(with_verdict(CalibrationVerdict::Unreliable));
  auto mark = proxy::model_routing::judge_unavailable_mark();
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->connection_key, "relay-a|judge");
  EXPECT_EQ(mark->at, 77);
  // A calibration that ended in an error proves nothing either way, so the earlier mark stays.
  // Only the reliable verdict clears it.
  apply_learned_facts(with_verdict(CalibrationVerdict::Error));
  EXPECT_TRUE(proxy::model_routing::judge_unavailable_mark());
  apply_learned_facts(with_verdict(CalibrationVerdict::Reliable));
  EXPECT_FALSE(proxy::model_routing::judge_unavailable_mark());

  // A calibration that named no backend marks none: not even a connection without a key.
  auto keyless = with_verdict(CalibrationVerdict::Unreliable);
  std::get<Calibration>(keyless.items[0].detail.facts).backend_key.reset();
  apply_learned_facts(keyless);
  mark = proxy::model_routing::judge_unavailable_mark();
  ASSERT_TRUE(mark);
  EXPECT_FALSE(mark->connection_key);
  proxy::model_routing::JudgeStatusReading reading;
  reading.available = true;
  reading.current_connection_key = "";
  // The mark has no key and the reading has an empty one. Treating the two as equal would switch
  // off a judge that no calibration had named.
  EXPECT_FALSE(quorvel_check::judge_backend_status(reading, mark, 78).second.disabled_by_scan);
  proxy::model_routing::set_judge_unavailable_mark(std::nullopt);
}

}  // namespace
}  // namespace larkspan::capability_scan
