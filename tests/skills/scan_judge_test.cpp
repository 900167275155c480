/*
 * Drives the skills_scan_judge command through the command table and checks the report it returns.
 * JudgeHooks replace the transport and the question call, so batching, failures and stopping are
 * tested with answers chosen by target number. The judge text is tested apart from the command, by
 * calling judge_text on a real SKILL.md.
 */
#include "skills/scan_judge.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "commands/command_table.hpp"
#include "skills/feature.hpp"
#include "support/temp_home.hpp"

namespace larkspan::skills::scan {
namespace {

class ScanJudgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context.table = &table;
    ASSERT_TRUE(feature().register_commands(table, context));
  }
  // Hooks are set through a free function and would outlast the fixture, so the next test would
  // inherit them.
  void TearDown() override { set_judge_hooks({}); }

  // The targets are spliced in as raw JSON, which lets a test send malformed records as well as
  // the well-formed ones built below.
  commands::CommandOutcome judge(std::string_view targets) {
    return commands::invoke_and_wait(
        table, "skills_scan_judge",
        commands::Payload(boost::json::parse(std::string(R"({"targets":)") + std::string(targets) + "}")));
  }
  static std::string targets(int count) {
    boost::json::array list;
    for (int i = 1; i <= count; ++i) {
      list.push_back(boost::json::object{{"id", std::to_string(i)},
                                         {"name", "s" + std::to_string(i)},
                                         {"description", "d"},
                                         {"path", "/p"}});
    }
    return boost::json::serialize(list);
  }

  commands::CommandTable table;
  commands::FeatureContext context;
};

TEST_F(ScanJudgeTest, NoTransportIsAReportNotAFailure) {
  auto outcome = judge(targets(2));
  ASSERT_TRUE(outcome.ok) << outcome.error_text();
  EXPECT_EQ(
      boost::json::serialize(outcome.value),
      R"({"available":false,"backend":null,"reason":"No Velltrix key is saved and the current connection doesn't list Quorvel","results":[],"failed":[],"stopped":false})");
}

TEST_F(ScanJudgeTest, BatchesVerdictsFailuresAndStopping) {
  JudgeHooks hooks;
  hooks.require_transport = [](std::shared_ptr<database::Database>) {
    return std::expected<std::string, std::string>("relay");
  };
  hooks.ask_criteria = [](std::shared_ptr<database::Database>, std::string text,
                          std::vector<Criterion> criteria) -> boost::asio::awaitable<CriteriaAnswer> {
    EXPECT_EQ(criteria.size(), 3u);
    // The target's name carries its number here.
    const auto at = text.find(R"("name":"s)") + 9;
    // The searched text is nine characters long, so the position is that of the first digit; stoi
    // then stops at the closing quote.
    const int n = std::stoi(text.substr(at));
    if (n <= 3) co_return std::unexpected(std::string("judge down"));
    // Target 5 gets no answer for "persist", and an incomplete answer counts as a failure of that
    // target.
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
  // With batches of four, targets 1 to 4 give three failures and one verdict, and 5 to 8 all fail.
  // That makes one result and seven failures; 9 to 12 appear in neither list.
  EXPECT_EQ(report.at("results").as_array()[0].as_object().at("id").as_string(), "4");
  const auto& failed = report.at("failed").as_array();
  ASSERT_EQ(failed.size(), 7u);
  // Failures keep target order: indexes 0 to 2 are targets 1 to 3, and index 3 is target 5.
  EXPECT_EQ(failed[3].as_object().at("reason").as_string(), "Quorvel left a question unanswered");
  EXPECT_EQ(failed[0].as_object().at("reason").as_string(), "judge down");
  EXPECT_TRUE(report.at("stopped").as_bool());
}

TEST(JudgeText, NameDescriptionAndBodyExcerpt) {
  testing::TempHome home;
  testing::write_file(home.path() / "s" / "SKILL.md", "---\nname: s\n---\nDo the thing.\n");
  const std::string text =
      judge_text(JudgeTarget{"1", "s", std::string(2100, 'd'), (home.path() / "s" / "SKILL.md").string()});
  EXPECT_TRUE(text.starts_with(
      "This is a Codex skill: its name, the description Codex shows the model on every turn"));
  // The marker with its two line breaks is 12 characters long, so the JSON starts right after it.
  const auto data = boost::json::parse(text.substr(text.find("\nSKILL_DATA\n") + 12)).as_object();
  // The 2100-character description is cut to 2000.
  EXPECT_EQ(data.at("description").as_string().size(), 2000u);
  // The front matter is left out of the excerpt.
  EXPECT_EQ(data.at("instructions_excerpt").as_string(), "Do the thing.\n");
  // A path that leads to no file gives an empty excerpt, not an error.
  EXPECT_EQ(
      boost::json::parse(judge_text(JudgeTarget{"1", "s", "d", "/nowhere/README.md"})
                             .substr(judge_text(JudgeTarget{"1", "s", "d", "/nowhere/README.md"}).find('{')))
          .as_object()
          .at("instructions_excerpt")
          .as_string(),
      "");
}

TEST_F(ScanJudgeTest, TargetsMustBeWholeRecords) {
  // An array record is read as id, name, description, path; three items are one too few, and so is
  // an object without a path.
  EXPECT_FALSE(judge(R"([["1","n","d"]])").ok);
  EXPECT_FALSE(judge(R"([{"id":"1","name":"n","description":"d"}])").ok);
  EXPECT_TRUE(judge(R"([["1","n","d","/p"]])").ok);
}

}  // namespace
}  // namespace larkspan::skills::scan
