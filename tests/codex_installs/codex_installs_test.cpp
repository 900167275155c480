// The installations fact: recommendations, merged advisories and the fact level.
#include "usage/codex_installs/codex_installs.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

namespace larkspan::codex_installs {
namespace {

using codex_records::BinaryRecommendation;

CompatAdvisoryView advisory(std::string id, std::string severity, bool affects, bool risk) {
  CompatAdvisoryView view;
  view.id = std::move(id);
  view.severity = std::move(severity);
  view.affects_installed = affects;
  view.upgrade_risk = risk;
  return view;
}

CompatAnswer answer(std::optional<std::string> latest, std::vector<CompatAdvisoryView> advisories = {}) {
  CompatAnswer a;
  a.available = true;
  a.latest_stable = std::move(latest);
  a.advisories = std::move(advisories);
  return a;
}

TEST(CodexInstalls, RecommendationTable) {
  CompatAnswer unavailable;
  CompatAnswer unverified = answer("0.50.0");
  unverified.unverified = true;
  const std::vector<std::tuple<std::string, CompatAnswer, BinaryRecommendation>> cases = {
      {"0.50.0", unavailable, BinaryRecommendation::Unknown},
      {"0.50.0", answer("0.50.0", {advisory("a", "warn", true, false)}), BinaryRecommendation::Affected},
      {"0.50.0", answer(std::nullopt), BinaryRecommendation::Unknown},
      {"x.y", answer("0.50.0"), BinaryRecommendation::Unknown},
      {"0.40.0", unverified, BinaryRecommendation::Unverified},
      {"0.50.0-alpha.1", answer("0.50.0"), BinaryRecommendation::Current},
      {"0.49.0", answer("0.50.0", {advisory("r", "warn", false, true)}), BinaryRecommendation::Hold},
      {"0.49.0", answer("0.50.0"), BinaryRecommendation::Upgrade},
  };
  for (const auto& [version, a, expected] : cases)
    EXPECT_EQ(recommendation_for(version, a), expected) << version;
}

TEST(CodexInstalls, FactAndLevel) {
  EXPECT_EQ(fact_level(CodexInstallsFact{}), "fail");
  const auto not_app = [](const std::filesystem::path&) { return false; };

  auto current = installs_fact({{"/usr/bin/codex", "0.50.0"}}, {answer("0.50.0")}, not_app);
  EXPECT_EQ(fact_level(current), "ok");
  auto stale = answer("0.50.0");
  stale.stale_keys = {{"old", "removed", std::nullopt, true}};
  EXPECT_EQ(fact_level(installs_fact({{"/usr/bin/codex", "0.50.0"}}, {stale}, not_app)), "warn");

  auto critical = installs_fact({{"/a/codex", "0.50.0"}},
                                {answer("0.50.0", {advisory("c", "critical", true, false)})}, not_app);
  EXPECT_EQ(critical.binaries[0].recommendation, BinaryRecommendation::Affected);
  EXPECT_EQ(fact_level(critical), "fail");
  auto warned = installs_fact({{"/a/codex", "0.50.0"}},
                              {answer("0.50.0", {advisory("w", "warn", true, false)})}, not_app);
  EXPECT_EQ(fact_level(warned), "warn");

  // A shared advisory id is listed once in the fact and in both binaries.
  auto shared = installs_fact({{"/a/node_modules/codex", "0.49.0"}, {"/b/codex", "0.48.0"}},
                              {answer("0.50.0", {advisory("s", "warn", false, false)}),
                               answer("0.50.0", {advisory("s", "warn", false, false)})},
                              not_app);
  EXPECT_EQ(shared.advisories.size(), 1u);
  EXPECT_EQ(shared.binaries[0].advisory_ids, std::vector<std::string>{"s"});
  EXPECT_EQ(shared.binaries[1].advisory_ids, std::vector<std::string>{"s"});
  EXPECT_EQ(shared.binaries[0].installer, codex_records::BinaryInstaller::Npm);
  const auto text = boost::json::serialize(record::to_value(CodexInstallsFact{}));
  EXPECT_EQ(text, R"({"binaries":[],"compatAvailable":false,"advisories":[],"staleKeys":[]})");
}

}  // namespace
}  // namespace larkspan::codex_installs
