// The texts the validity judge found valid are kept for one piece of work on its thread: the
// same large text parsed again is not judged again, a text that does not parse is judged every
// time, and nothing is kept outside a scope or for another thread.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/toml_edit/toml_edit.hpp"

namespace larkspan::toml_edit {
namespace {

std::string many_tables(int tables) {
  std::string text = "model = \"gpt-5.5\"\n";
  for (int i = 0; i < tables; ++i)
    text += "\n[projects.\"/home/u/src/project-" + std::to_string(i) + "\"]\ntrust_level = \"trusted\"\n";
  return text;
}

TEST(JudgedTexts, ALargeTextJudgedValidWithinAScopeIsKeptForItsThreadAlone) {
  const std::string text = many_tables(2000);
  EXPECT_EQ(JudgedTextsScope::current(), nullptr);
  ASSERT_TRUE(Document::parse(text));  // outside a scope: nothing kept
  {
    JudgedTextsScope scope;
    EXPECT_FALSE(scope.judged_valid(text));
    auto first = Document::parse(text);
    ASSERT_TRUE(first);
    EXPECT_TRUE(scope.judged_valid(text));
    auto again = Document::parse(text);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->to_string(), text);

    // One byte more is another text; a text that does not parse is never kept.
    EXPECT_FALSE(scope.judged_valid(text + " "));
    const std::string broken = text + "trust_level = \"twice\"\n";  // twice in the last table
    EXPECT_FALSE(Document::parse(broken));
    EXPECT_FALSE(scope.judged_valid(broken));
    EXPECT_FALSE(Document::parse(broken)) << "judged again, and refused again";

    std::thread([&] { EXPECT_EQ(JudgedTextsScope::current(), nullptr); }).join();
    {
      JudgedTextsScope inner;
      EXPECT_EQ(JudgedTextsScope::current(), &inner);
      EXPECT_FALSE(inner.judged_valid(text));
    }
    EXPECT_EQ(JudgedTextsScope::current(), &scope);
  }
  EXPECT_EQ(JudgedTextsScope::current(), nullptr);
}

TEST(JudgedTexts, AScopeKeepsTheLastFewTexts) {
  JudgedTextsScope scope;
  std::vector<std::string> texts;
  for (int i = 0; i < 12; ++i) {
    texts.push_back(many_tables(2000 + i));
    ASSERT_TRUE(Document::parse(texts.back()));
  }
  EXPECT_TRUE(scope.judged_valid(texts.back()));
  EXPECT_FALSE(scope.judged_valid(texts.front())) << "the oldest gave way";
}

}  // namespace
}  // namespace larkspan::toml_edit
