/*
 * Checks how questions are written as JSON and how the judge's answers are read back. Each
 * question is built with an id, and `parse_answer` looks for its answer under that same id, so ids
 * tie the two directions together. Validated answers come back as a variant, which the later tests
 * open to look at probabilities or to turn a score into a labelled level. No state is shared
 * between the tests.
 */
#include "quorvel/questions.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace larkspan::quorvel {
namespace {

namespace json = boost::json;

// Invalid JSON throws from `json::parse`, and so does a top level that is not an object, so the
// error string covers only problems found in the answers themselves.
std::expected<DecisionAnswer, std::string> answer_of(const DecisionQuestion& q, std::string_view answers) {
  return parse_answer(q, json::parse(answers).as_object());
}

// Each rejected row breaks one rule, and the exact error text is compared. Probability sums allow
// some rounding: 0.5 + 0.48 = 0.98 passes, while 0.5 + 0.46 = 0.96 fails. With two levels the
// valid indexes are 0 and 1, so a score of 2 is refused. A choice must equal the option's key,
// including case: "english" passes, the label "English" does not.
TEST(JudgeAnswers, ValidationTable) {
  const auto yes_no = noul_question("q", "Is it?");
  const auto two_levels = score_question("s", "How?", {"low", "high"});
  const auto choice =
      choice_question("c", "Which?", {{"english", "English"}, {"other", "Any other language"}});
  struct Case {
    const DecisionQuestion* question;
    std::string_view answers;
    std::string_view error;  // empty: accepted
  };
  const Case cases[] = {
      {&yes_no, R"({"q":{"type":"noul","noul":1}})", ""},
      {&yes_no, R"({"q":{"type":"noul","noul":1.5}})", "Quorvel returned an invalid probability for q"},
      {&yes_no, R"({"q":{"type":"score","noul":0.5}})", "Quorvel returned an unexpected answer type for q"},
      {&yes_no, R"({"x":{"type":"noul","noul":0.5}})", "Quorvel returned no answer for q"},
      {&two_levels, R"({"s":{"type":"score","score":0.5,"probabilities":{"0":0.5,"1":0.48}}})", ""},
      {&two_levels, R"({"s":{"type":"score","score":0.5,"probabilities":{"0":0.5,"1":0.46}}})",
       "Quorvel returned a score with probabilities that do not sum to 1 for s"},
      {&two_levels, R"({"s":{"type":"score","score":2,"probabilities":{"0":0.5,"1":0.5}}})",
       "Quorvel returned an invalid score for s"},
      {&two_levels, R"({"s":{"type":"score","score":1,"probabilities":{"0":0.5,"2":0.5}}})",
       "Quorvel returned a score with missing probabilities for s"},
      {&two_levels, R"({"s":{"type":"score","score":1}})",
       "Quorvel returned a score without probabilities for s"},
      {&choice, R"({"c":{"type":"choice","choice":"English"}})", "Quorvel returned an invalid choice for c"},
      {&choice, R"({"c":{"type":"choice","choice":"ENGLISH"}})", "Quorvel returned an invalid choice for c"},
      {&choice, R"({"c":{"type":"choice","choice":"english"}})", ""},
  };
  for (const auto& c : cases) {
    auto got = answer_of(*c.question, c.answers);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.answers << ": " << (got ? "" : got.error());
    } else {
      // Must be an ASSERT, because the next line reads `error()`, which is undefined when a value
      // is held.
      ASSERT_FALSE(got) << c.answers;
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(JudgeAnswers, ChoiceProbabilitiesAndConfidence) {
  const auto choice = choice_question("c", "Which?", {{"a", "A"}, {"b", "B"}});
  auto got = answer_of(
      choice,
      R"({"c":{"type":"choice","choice":"a","probabilities":{"a":0.7,"b":1.5,"z":0.2},"confidence":1.2}})");
  ASSERT_TRUE(got);
  const auto& c = std::get<ChoiceAnswer>(*got);
  // Bad side data does not reject the answer. The entry for "b" is dropped because 1.5 is outside
  // the probability range, "z" stays although it is not an option, and the confidence of 1.2
  // becomes 0.
  ASSERT_EQ(c.probabilities.size(), 2U);
  EXPECT_EQ(c.probabilities[0].first, "a");
  EXPECT_EQ(c.probabilities[1].first, "z");
  EXPECT_EQ(c.confidence, 0.0);
  auto bare = answer_of(choice, R"({"c":{"type":"choice","choice":"b"}})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(std::get<ChoiceAnswer>(*bare).probabilities.empty());
}

TEST(JudgeAnswers, ScoredLevelTiesGoToTheLaterLevel) {
  // Levels 0 and 1 tie at 0.4, and the result is index 1.
  ScoreAnswer score{1, {0.4, 0.4, 0.2}, 0.9};
  auto scored = score_to_scored(score, {"low", "medium", "high"});
  ASSERT_TRUE(scored);
  EXPECT_EQ(scored->level, 1U);
  EXPECT_EQ(scored->label, "medium");
  EXPECT_FALSE(score_to_scored(YesNoAnswer{0.5}, {}));
  // The level found has index 3 but there is only one label, so the label is left empty instead of
  // being read past the end of the list.
  auto unlabeled = score_to_scored(ScoreAnswer{3, {0, 0, 0, 1}, 0}, {"a"});
  EXPECT_EQ(unlabeled->label, "");
}

TEST(JudgeAnswers, QuestionJsonForm) {
  json::object target;
  write_question_json({noul_question("a", "Yes?"), score_question("b", "Level?", {"x", "y"}),
                       choice_question("c", "Pick?", {{"k", "Key"}})},
                      target);
  // Comparing serialized text also fixes the order of the keys. Score criteria form an array,
  // where position is the level, while choice criteria form an object from key to label.
  EXPECT_EQ(
      json::serialize(target),
      R"({"a":{"type":"noul","instructions":"Yes?"},"b":{"type":"score","instructions":"Level?","criteria":["x","y"]},)"
      R"("c":{"type":"choice","instructions":"Pick?","criteria":{"k":"Key"}}})");
}

}  // namespace
}  // namespace larkspan::quorvel
