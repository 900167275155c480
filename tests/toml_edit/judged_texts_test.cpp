// The texts the validity judge found valid are kept for one piece of work on its thread: the
// same large text parsed again is not judged again, a text that does not parse is judged every
// time, and nothing is kept outside a scope or for another thread. The parses of one text share
// their sections, and an edit of one leaves the others as they were.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

TEST(JudgedTexts, AnEditedTextIsJudgedWithNoDocumentKeptAndAWriteKeepsOnlyItsOwnText) {
  const std::string users = many_tables(2000);
  JudgedTextsScope scope;
  auto doc = Document::parse(users);
  ASSERT_TRUE(doc);
  ASSERT_TRUE(doc->set({"model"}, Item::string("gpt-5.6")));
  const std::string edited = doc->to_string();
  scope.keep_parsed(edited, *doc);
  ASSERT_NE(scope.parsed(edited), nullptr);
  ASSERT_FALSE(scope.judged_valid(edited));

  // Valid: judged and remembered, while the documents (the user's and the edit's) go.
  EXPECT_FALSE(scope.check_parsed(edited));
  EXPECT_TRUE(scope.judged_valid(edited));
  EXPECT_EQ(scope.parsed(edited), nullptr);
  EXPECT_EQ(scope.parsed(users), nullptr);
  // Refused: the verdict is the judge's own.
  const std::string twice = edited + "\n[projects.\"/home/u/src/project-7\"]\n";
  scope.keep_parsed(twice, *doc);
  const auto refused = scope.check_parsed(twice);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->line, check(twice)->line);
  EXPECT_FALSE(scope.judged_valid(twice));

  // The text written stays, with its document; every other goes.
  ASSERT_TRUE(Document::parse(users));
  ASSERT_TRUE(Document::parse(edited));
  ASSERT_NE(scope.parsed(users), nullptr);
  scope.keep_only(edited);
  EXPECT_NE(scope.parsed(edited), nullptr);
  EXPECT_TRUE(scope.judged_valid(edited));
  EXPECT_EQ(scope.parsed(users), nullptr);
  EXPECT_FALSE(scope.judged_valid(users));
  auto again = Document::parse(edited);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->to_string(), edited);
}

// A scope told to forget its documents keeps its judgements, and no copy of the texts: the text
// parsed again is modelled again, unjudged, and its document holds the one copy of the text. A
// judgement answers for the very bytes, also of another text of the same size. A parse handed
// out before is its own still.
TEST(JudgedTexts, ForgottenDocumentsLeaveTheTextJudgedAndNoCopyOfIt) {
  const std::string text = many_tables(2000);
  std::string same_size = text;
  same_size.replace(same_size.find("gpt-5.5"), 7, "gpt-5.6");
  ASSERT_TRUE(Document::parse(same_size));
  JudgedTextsScope scope;
  auto handed_out = Document::parse(text);
  ASSERT_TRUE(handed_out);
  ASSERT_NE(scope.parsed(text), nullptr);
  scope.forget_documents();
  EXPECT_EQ(scope.parsed(text), nullptr);
  EXPECT_TRUE(scope.judged_valid(text));
  EXPECT_FALSE(scope.judged_valid(same_size)) << "a text of the same size is another text";
  EXPECT_FALSE(scope.judged_valid(text + " "));
  EXPECT_EQ(scope.known_text(text), nullptr) << "the judgement holds no copy of the text";

  auto again = Document::parse(text);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->to_string(), text);
  ASSERT_NE(scope.parsed(text), nullptr);
  const auto copy = scope.known_text(text);
  ASSERT_NE(copy, nullptr) << "the kept document's text";
  EXPECT_EQ(*copy, text);
  EXPECT_EQ(scope.known_text(same_size), nullptr);
  ASSERT_TRUE(again->set({"model"}, Item::string("other")));
  EXPECT_EQ(*copy, text) << "an edit leaves the text it was parsed from";
  EXPECT_EQ(handed_out->to_string(), text);
  ASSERT_TRUE(handed_out->remove({"projects", "/home/u/src/project-0"}));
  EXPECT_EQ(again->get_string({"model"}), "other");
  EXPECT_TRUE(again->contains({"projects", "/home/u/src/project-0"}));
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

TEST(JudgedTexts, ALargeTextTheJudgeRefusesIsRefusedAsTheJudgeSaysWhateverTheEditorMakesOfIt) {
  const std::string tables = many_tables(4000);  // past the size judged beside the editor's parse
  const std::string broken_cases[] = {
      tables + "trust_level = \"twice\"\n",               // modelled by the editor, refused by the judge
      tables + "[projects.\"/home/u/src/project-7\"]\n",  // a table defined twice
      tables + "name = \"unterminated\n",                 // refused by both
      "[a]\nx = [1, 2\n" + tables,                        // an open array swallowing the rest
      tables + "x = {a = 1, a = 2}\n",                    // a key twice in an inline table
  };
  for (const std::string& broken : broken_cases) {
    const auto judged = check(broken);
    ASSERT_TRUE(judged) << broken.substr(broken.size() - 40);
    for (const bool in_scope : {false, true}) {
      std::optional<JudgedTextsScope> scope;
      if (in_scope) scope.emplace();
      const auto parsed = Document::parse(broken);
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().display(), judged->display());
      if (scope) {
        EXPECT_FALSE(scope->judged_valid(broken));
      }
    }
  }
}

TEST(JudgedTexts, ParsesOfOneTextWithinAScopeAreEditedApart) {
  const std::string text = many_tables(2000);
  const std::string edited_last = "\n[projects.\"/home/u/src/project-1999\"]\ntrust_level = \"untrusted\"\n";
  JudgedTextsScope scope;
  auto first = Document::parse(text);
  auto second = Document::parse(text);
  ASSERT_TRUE(first && second);
  const Path last = {"projects", "/home/u/src/project-1999", "trust_level"};
  ASSERT_TRUE(first->set(last, Item::string("untrusted")));
  EXPECT_TRUE(first->remove({"model"}));
  const Document copy = *second;  // a copy of a shared parse, then an edit of the original
  ASSERT_TRUE(second->remove({"projects", "/home/u/src/project-0"}));

  EXPECT_EQ(first->to_string().find("model ="), std::string::npos);
  EXPECT_TRUE(first->to_string().ends_with(edited_last));
  EXPECT_EQ(first->get_string(last), "untrusted");
  EXPECT_FALSE(second->contains({"projects", "/home/u/src/project-0"}));
  EXPECT_EQ(second->get_string(last), "trusted");
  EXPECT_EQ(copy.to_string(), text);
  EXPECT_EQ(copy.get_string(last), "trusted");
  auto third = Document::parse(text);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->to_string(), text) << "the kept parse is the text's, whatever its copies became";
  EXPECT_TRUE(third->contains({"projects", "/home/u/src/project-0"}));
}

// The one parse of a text a scope handed out takes the kept sections when it is edited, rather
// than a copy of them (a step edits what the step before gave): the scope no longer offers that
// parse, and the text parsed again is the text's. With another parse of it still held, the edit
// copies, and the kept parse stays.
TEST(JudgedTexts, AnEditOfTheOnlyParseHandedOutTakesTheKeptSections) {
  const std::string text = many_tables(2000);
  JudgedTextsScope scope;
  {
    auto only = Document::parse(text);
    ASSERT_TRUE(only);
    ASSERT_TRUE(only->set({"model"}, Item::string("other")));
    EXPECT_EQ(scope.parsed(text), nullptr) << "the edit copied the kept sections";
    EXPECT_EQ(only->get_string({"model"}), "other");
  }
  auto again = Document::parse(text);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->to_string(), text);
  ASSERT_NE(scope.parsed(text), nullptr);

  auto other = Document::parse(text);
  ASSERT_TRUE(other);
  ASSERT_TRUE(again->remove({"projects", "/home/u/src/project-0"}));
  ASSERT_NE(scope.parsed(text), nullptr) << "a parse still held keeps the kept one";
  EXPECT_EQ(scope.parsed(text)->to_string(), text);
  EXPECT_EQ(other->to_string(), text);
}

// Every kind of edit leaves the other parses of the text alone: a table renamed in place and a
// key put after another included.
TEST(JudgedTexts, EveryKindOfEditOfASharedParseLeavesItsOtherCopies) {
  const std::string text = many_tables(2000);
  const Path project = {"projects", "/home/u/src/project-7"};
  const std::vector<std::pair<const char*, std::function<bool(Document&)>>> edits = {
      {"set", [&](Document& d) { return d.set({"model"}, Item::string("other")); }},
      {"remove", [&](Document& d) { return d.remove(project); }},
      {"set_value_suffix", [&](Document& d) { return d.set_value_suffix({"model"}, "  # mine"); }},
      {"set_after",
       [&](Document& d) { return d.set_after({"model_reasoning_effort"}, Item::string("high"), "model"); }},
      {"rename_table", [&](Document& d) { return d.rename_table(project, "/home/u/src/renamed"); }},
  };
  JudgedTextsScope scope;
  for (const auto& [name, edit] : edits) {
    SCOPED_TRACE(name);
    auto edited = Document::parse(text);
    auto other = Document::parse(text);
    ASSERT_TRUE(edited && other);
    ASSERT_TRUE(edit(*edited));
    EXPECT_TRUE(edited->to_string() != text) << "the edit changed nothing";
    EXPECT_TRUE(other->to_string() == text) << "the other parse of the text changed with the edit";
    auto again = Document::parse(text);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->to_string() == text) << "the kept parse changed with the edit";
  }
}

// A scope keeps no copy of a text beyond its kept document's own: the caller's text goes away, a
// kept document gives way to later ones, and what is kept still answers for the very bytes. An
// edited document is kept under its new text, which the caller holds.
TEST(JudgedTexts, WhatAScopeKeepsOfATextOutlivesTheCallersTextAndItsDocument) {
  const std::string plain = many_tables(2000);
  for (const std::string& original : {plain, "\xEF\xBB\xBF" + plain, plain + "# last\n"}) {
    JudgedTextsScope scope;
    {
      std::string callers = original;
      ASSERT_TRUE(Document::parse(callers));
      callers.assign(callers.size(), 'x');  // the caller's buffer changes after the parse
    }
    EXPECT_TRUE(scope.judged_valid(original));
    ASSERT_NE(scope.parsed(original), nullptr);
    EXPECT_EQ(scope.parsed(original)->to_string(), original);
    EXPECT_EQ(scope.parsed(std::string(original.size(), 'x')), nullptr);

    Document edited = *scope.parsed(original);
    ASSERT_TRUE(edited.set({"model"}, Item::string("gpt-edited")));
    const std::string edited_text = edited.to_string();
    scope.keep_parsed(edited_text, edited);
    ASSERT_NE(scope.parsed(edited_text), nullptr);
    EXPECT_EQ(scope.parsed(edited_text)->to_string(), edited_text);
    EXPECT_FALSE(scope.judged_valid(edited_text)) << "kept parsed, never judged";
    EXPECT_EQ(scope.known_text(edited_text), nullptr) << "no copy of the caller's text is kept with it";
    std::string same_size = edited_text;
    same_size.replace(same_size.find("gpt-edited"), 10, "gpt-editex");
    EXPECT_EQ(scope.parsed(same_size), nullptr) << "a text of the same size is another text";

    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(Document::parse(many_tables(2000 + i)));
    EXPECT_EQ(scope.parsed(original), nullptr) << "the oldest documents gave way";
    EXPECT_EQ(scope.parsed(edited_text), nullptr);
    EXPECT_TRUE(scope.judged_valid(original)) << "its judgement stays with its text";
    auto again = Document::parse(original);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->to_string(), original);
  }
}

}  // namespace
}  // namespace larkspan::toml_edit
