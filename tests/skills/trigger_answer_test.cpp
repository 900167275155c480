/*
 * Checks how a model's answer to the skill trigger test is parsed into picks per task, along with
 * the prompt and output schema that ask for that answer and the validation of the model name. The
 * parser is forgiving about how a task or skill is written but rejects the whole answer when its
 * structure is wrong or a task cannot be identified.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "skills/scan_commands.hpp"
#include "skills/scan_trigger_test.hpp"

namespace larkspan::skills::scan {
namespace {

// Stands in for the installed skills: names it rejects end up in `unknown` instead of in a pick.
bool known(std::string_view name) { return name == "pdf" || name == "docs"; }

std::string results(std::string_view elements) {
  return std::string(R"({"results":[)") + std::string(elements) + "]}";
}

TEST(TriggerAnswer, TaskNumbersNamesAndCounts) {
  std::string all;
  for (int i = 1; i <= 12; ++i)
    all += (i > 1 ? "," : "") + std::string(R"({"task":"t)") + std::to_string(i) + R"(","skills":[]})";
  // Whitespace around the JSON is accepted, and a task with no skills still yields a pick.
  auto empty = parse_trigger_answer("  \n" + results(all) + "\n", known);
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->picks.size(), 12U);
  EXPECT_EQ(empty->picks[11], (TriggerPick{12, {}}));
  EXPECT_TRUE(empty->counts.empty());
  EXPECT_TRUE(empty->unknown.empty());

  // The array counts from zero, so index 4 is task 5. Its text is embedded in a longer sentence
  // below to show that a task can be recognized by its wording.
  const std::string task5 = std::string(kSampleTasks[4]);
  // Task 3 mixes "$pdf", " pdf ", a number and an empty string: the first two become one pdf, the
  // next two are dropped. Picks come back sorted by task, whatever the answer's order.
  auto parsed = parse_trigger_answer(results(R"({"task":"7","skills":["pdf","other"]},)"
                                             R"({"task":"T03","skills":["$pdf"," pdf ",7,"","docs"]},)"
                                             R"({"task":"Task: )" +
                                             task5 +
                                             R"( please","skills":["ghost","other"]},)"
                                             R"({"task":"t1","skills":["pdf"]},)"
                                             R"({"task":"1","skills":["docs"]},)"
                                             R"({"task":" t2 ","skills":["pdf"]})"),
                                     known);
  ASSERT_TRUE(parsed) << parsed.error();
  const std::vector<TriggerPick> picks = {
      {1, {"pdf"}}, {2, {"pdf"}}, {3, {"pdf", "docs"}}, {5, {}}, {7, {"pdf"}}};
  EXPECT_EQ(parsed->picks, picks);  // the second answer for task 1 is dropped
  // pdf counts once per task, for tasks 1, 2, 3 and 7. The dropped second answer for task 1 adds
  // nothing, so docs stays at 1.
  EXPECT_EQ(parsed->counts, (std::map<std::string, std::uint64_t>{{"docs", 1}, {"pdf", 4}}));
  // Unknown names are listed once each in order of first appearance, not alphabetically.
  EXPECT_EQ(parsed->unknown, (std::vector<std::string>{"other", "ghost"}));
}

TEST(TriggerAnswer, InvalidAnswers) {
  // Covers wrong outer shapes, then single bad elements: numbers just outside 1 to 12, one too
  // large for 64 bits, text matching no sample task, and fields missing or of the wrong type.
  for (const std::string& answer :
       {std::string("not json"), std::string("[1,2]"), std::string(R"({"answers":[]})"),
        std::string(R"({"results":{}})"), results(R"({"task":"t0","skills":[]})"),
        results(R"({"task":"t13","skills":[]})"), results(R"({"task":"t99999999999999999999","skills":[]})"),
        results(R"({"task":"fix something","skills":[]})"), results(R"({"task":4,"skills":[]})"),
        results(R"({"task":"t4","skills":"pdf"})"), results(R"({"task":"t4"})")}) {
    auto parsed = parse_trigger_answer(answer, known);
    ASSERT_FALSE(parsed) << answer;
    EXPECT_EQ(parsed.error(), kInvalidAnswer) << answer;
  }
}

TEST(TriggerAnswer, PromptSchemaAndModelNames) {
  const std::string prompt = trigger_prompt();
  EXPECT_TRUE(prompt.starts_with("SKILLS_TRIGGER_TEST\nThese are sample tasks"));
  EXPECT_NE(prompt.find("Use an empty list when none applies.\nt1: Fix the off-by-one error"),
            std::string::npos);
  EXPECT_TRUE(prompt.ends_with("t12: Summarize what changed in the last commit.\n"));
  EXPECT_NE(prompt.find("t6: Why does cargo build fail with \"use of moved value\" in main.rs?\n"),
            std::string::npos);
  // Compares serialized text, so the order in which the schema's keys are inserted matters as well
  // as their values.
  EXPECT_EQ(
      boost::json::serialize(trigger_output_schema()),
      R"({"type":"object","additionalProperties":false,"required":["results"],"properties":{"results":)"
      R"({"type":"array","items":{"type":"object","additionalProperties":false,"required":["task","skills"],)"
      R"("properties":{"task":{"type":"string"},"skills":{"type":"array","items":{"type":"string"}}}}}}})");

  struct Case {
    std::optional<std::string> argument;
    // Two levels: an empty outer value means the argument is refused, an empty inner one means it
    // is accepted as naming no model.
    std::optional<std::optional<std::string>> expected;  // none: refused
  };
  // Trimming precedes the length check: 200 letters plus two spaces pass, 201 letters do not.
  // Control characters inside the name are refused, U+0085 and DEL included, while a no-break
  // space is kept. The DEL literal is split because "\x7f5" would read as one longer hex escape.
  const std::vector<Case> cases = {
      {std::nullopt, std::optional<std::string>()},
      {std::string("  \t "), std::optional<std::string>()},
      {std::string("  gpt-5.1  "), std::optional<std::string>("gpt-5.1")},
      {" " + std::string(200, 'm') + " ", std::optional<std::string>(std::string(200, 'm'))},
      {std::string(201, 'm'), std::nullopt},
      {std::string("gpt\t5"), std::nullopt},
      {std::string("gpt\u00855"), std::nullopt},
      {std::string("gpt\x7f"
                   "5"),
       std::nullopt},
      {std::string("模型-\u00a05"), std::optional<std::string>("模型-\u00a05")},
  };
  for (const auto& c : cases) {
    auto model = trigger_model(c.argument);
    if (!c.expected) {
      ASSERT_FALSE(model) << c.argument.value_or("");
      EXPECT_EQ(model.error(), "doctor.skills.errors.modelName");
    } else {
      ASSERT_TRUE(model) << c.argument.value_or("");
      EXPECT_EQ(*model, *c.expected);
    }
  }
}

}  // namespace
}  // namespace larkspan::skills::scan
