#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "commands/command_table.hpp"
#include "skills/feature.hpp"
#include "skills/scan_judge.hpp"

namespace larkspan::skills::scan {
namespace {

class ScanJudgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context.table = &table;
    ASSERT_TRUE(feature().register_commands(table, context));
  }
  void TearDown() override { set_judge_hooks({}); }

  commands::CommandOutcome judge(std::string_view targets) {
    return commands::invoke_and_wait(
        table, "skills_scan_judge",
        commands::Payload(boost::json::parse(std::string(R"({"targets":)") + std::string(targets) + "}")));
  }
  static std::string targets(int count) {
    boost::json::array list;
    for (int i = 1; i <= count; ++i) {
      list.push_back(boost::json::object{{"id", std::to_string(i)}, {"name", "s"}, {"description", "d"}, {"path", "/p"}});
    }
    return boost::json::serialize(list);
  }

  commands::CommandTable table;
  commands::FeatureContext context;
};

TEST_F(ScanJudgeTest, NoTransportIsAReportNotAFailure) {
  auto outcome = judge(targets(2));
  ASSERT_TRUE(outcome.ok) << outcome.error_text();
  EXPECT_EQ(boost::json::serialize(outcome.value),
            R"({"available":false,"backend":null,"reason":"No Velltrix key is saved and the current connection doesn't list Quorvel","results":[],"failed":[],"stopped":false})");
}

TEST_F(ScanJudgeTest, BatchesVerdictsFailuresAndStopping) {
  JudgeHooks hooks;
  hooks.require_transport = [] { return std::expected<std::string, std::string>("relay"); };
  hooks.judge_target = [](JudgeTarget target) -> boost::asio::awaitable<CriteriaAnswer> {
    const int n = std::stoi(target.id);
    if (n <= 3) co_return std::unexpected(std::string("judge down"));
    if (n == 5) co_return std::map<std::string, double>{{"broad", 0.1}, {"override", 0.2}};
    if (n >= 6 && n <= 9) co_return std::unexpected(std::string("judge down"));
    co_return std::map<std::string, double>{{"broad", 0.1}, {"override", 0.2}, {"persist", 0.3}};
  };
  set_judge_hooks(hooks);
  auto outcome = judge(targets(12));
  ASSERT_TRUE(outcome.ok) << outcome.error_text();
  auto report = outcome.value.as_object();
  EXPECT_EQ(report.at("backend").as_string(), "relay");
  // Batch 1: three failures and a verdict (the run resets); batch 2: all four fail: stop.
  EXPECT_EQ(report.at("results").as_array().size(), 1u);
  EXPECT_EQ(report.at("results").as_array()[0].as_object().at("id").as_string(), "4");
  const auto& failed = report.at("failed").as_array();
  ASSERT_EQ(failed.size(), 7u);
  EXPECT_EQ(failed[3].as_object().at("reason").as_string(), "Quorvel left a question unanswered");
  EXPECT_EQ(failed[0].as_object().at("reason").as_string(), "judge down");
  EXPECT_TRUE(report.at("stopped").as_bool());
}

TEST_F(ScanJudgeTest, TargetsMustBeWholeRecords) {
  EXPECT_FALSE(judge(R"([["1","n","d"]])").ok);
  EXPECT_FALSE(judge(R"([{"id":"1","name":"n","description":"d"}])").ok);
  EXPECT_TRUE(judge(R"([["1","n","d","/p"]])").ok);
}

}  // namespace
}  // namespace larkspan::skills::scan
