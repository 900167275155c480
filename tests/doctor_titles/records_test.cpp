// The title records, the title rules and the thread list's de-duplication.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/support/record.hpp"
#include "doctor/titles/titles.hpp"

namespace larkspan::doctor::titles {
namespace {

namespace json = boost::json;

TEST(TitleThreadRecord, ReadsObjectsAndArraysAndWritesNameAsNull) {
  struct Case {
    std::string input;
    std::string written;  // empty: refused
  };
  // The array form is read by position as id, title, name, updatedAt, and all four places are
  // needed. In the object form a missing name becomes null and an unknown member is ignored, but a
  // repeated member is refused. 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit
  // time.
  const std::vector<Case> cases = {
      {R"({"id":"t","title":"T","name":"N","updatedAt":5})",
       R"({"id":"t","title":"T","name":"N","updatedAt":5})"},
      {R"({"id":"t","title":"T","updatedAt":-5,"extra":1})",
       R"({"id":"t","title":"T","name":null,"updatedAt":-5})"},
      {R"(["t","T",null,7])", R"({"id":"t","title":"T","name":null,"updatedAt":7})"},
      {R"({"id":"t","title":"T","updatedAt":1.5})", ""},
      {R"({"id":"t","title":"T","updatedAt":"5"})", ""},
      {R"({"id":"t","title":"T","updatedAt":18446744073709551615})", ""},
      {R"({"id":"t","updatedAt":5})", ""},
      {R"({"id":"t","id":"u","title":"T","updatedAt":5})", ""},
      {R"(["t","T",null])", ""},
  };
  for (const auto& c : cases) {
    auto read = record::from_text<TitleThread>(c.input);
    if (c.written.empty()) {
      EXPECT_FALSE(read) << c.input;
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences the result.
      ASSERT_TRUE(read) << c.input << ": " << read.error().text();
      EXPECT_EQ(record::to_compact(*read), c.written);
    }
  }
  EXPECT_EQ(record::to_compact(TitleProject{"p", "Proj"}), R"({"id":"p","name":"Proj"})");
  EXPECT_EQ(record::to_compact(GeneratedTitle{"X", false}), R"({"title":"X","sampled":false})");
  // An empty page still writes both members, so a reader of the JSON finds the list and the cursor
  // in every case.
  EXPECT_EQ(record::to_compact(TitlePage{}), R"({"threads":[],"nextCursor":null})");
}

TEST(TitleThreadFromJson, TitleFallsBackFromNameToPreview) {
  struct Case {
    std::string thread;
    std::string written;  // empty: protocol error
  };
  // A blank name sends the title to the preview, yet the name itself is handed on unchanged. A
  // preview that is not text gives an empty title, not an error. 9223372036854775807 is the
  // largest signed 64-bit value and passes; one more is refused.
  const std::vector<Case> cases = {
      {R"({"id":"a","name":" Named ","preview":"p","updatedAt":1})",
       R"({"id":"a","title":" Named ","name":" Named ","updatedAt":1})"},
      {R"({"id":"a","name":"   ","preview":"first message","updatedAt":1})",
       R"({"id":"a","title":"first message","name":"   ","updatedAt":1})"},
      {R"({"id":"a","name":null,"preview":7,"updatedAt":9223372036854775807})",
       R"({"id":"a","title":"","name":null,"updatedAt":9223372036854775807})"},
      {R"({"id":"a","updatedAt":1.5})", ""},
      {R"({"id":"a","updatedAt":"1"})", ""},
      {R"({"id":"a","updatedAt":9223372036854775808})", ""},
      {R"({"id":3,"updatedAt":1})", ""},
      {R"(null)", ""},
  };
  for (const auto& c : cases) {
    auto thread = title_thread_from_json(json::parse(c.thread));
    if (c.written.empty()) {
      ASSERT_FALSE(thread) << c.thread;
      // Every refusal, from a wrong type to a null thread, gives this same error text.
      EXPECT_EQ(thread.error(), "doctor.titles.errors.protocol");
    } else {
      ASSERT_TRUE(thread) << c.thread;
      EXPECT_EQ(record::to_compact(*thread), c.written);
    }
  }
}

TEST(ValidateTitle, TrimsAndBoundsByCharacters) {
  // Each of these characters takes three bytes in UTF-8, so the string is 300 bytes long. Its
  // acceptance proves that the limit of 100 counts characters, not bytes.
  const std::string hundred_chinese = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "题";
    return s;
  }();
  struct Case {
    std::string input;
    std::string expected;  // empty: refused
  };
  // Trimming comes before counting: a space, 100 characters and a newline are 102 in all but pass
  // as 100. A newline at the end is trimmed away, while one inside is refused like a tab. The
  // bytes c2 85 are U+0085, a control character outside ASCII, and are refused too.
  const std::vector<Case> cases = {
      {"  X  ", "X"},
      {std::string(100, 'a'), std::string(100, 'a')},
      {" " + hundred_chinese + "\n", hundred_chinese},
      {std::string(101, 'a'), ""},
      {hundred_chinese + "题", ""},
      {"a\tb", ""},
      {"line\nbreak", ""},
      {"del\x7f", ""},
      {"c1\xc2\x85x", ""},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto valid = validate_title(c.input);
    if (c.expected.empty()) {
      ASSERT_FALSE(valid) << c.input;
      EXPECT_EQ(valid.error(), "doctor.titles.errors.invalidTitle");
    } else {
      ASSERT_TRUE(valid) << c.input;
      EXPECT_EQ(*valid, c.expected);
    }
  }
}

TEST(EnsureUnchanged, ComparesNameAndUpdatedAtOnly) {
  const TitleThread snapshot{"a", "T", std::nullopt, 5};
  // A different title alone is no change, since it can come from the preview while the name is
  // still unset.
  EXPECT_TRUE(ensure_unchanged({"a", "other title", std::nullopt, 5}, snapshot));
  // A name that appeared since the snapshot counts as a change even though the time is equal.
  EXPECT_EQ(ensure_unchanged({"a", "T", "named", 5}, snapshot).error(), "doctor.titles.errors.changed");
  EXPECT_EQ(ensure_unchanged({"a", "T", std::nullopt, 6}, snapshot).error(), "doctor.titles.errors.changed");
  EXPECT_TRUE(ensure_unchanged({"a", "T", "n", 5}, {"a", "T", "n", 5}));
}

TEST(DedupeThreads, NewerEntryTakesTheFirstPlace) {
  // The entry with time 7 takes over place 0 from the one with time 5, ahead of "b". The entry
  // with time 6 comes last but is older than the one held, so it is dropped.
  auto out = dedupe_threads({{"a", "old", std::nullopt, 5},
                             {"b", "b", std::nullopt, 1},
                             {"a", "new", std::nullopt, 7},
                             {"a", "older", std::nullopt, 6}});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], (TitleThread{"a", "new", std::nullopt, 7}));
  EXPECT_EQ(out[1].id, "b");
}

TEST(NextCursor, OnlyANonEmptyText) {
  EXPECT_EQ(next_cursor(json::parse(R"({"nextCursor":"c"})")), "c");
  // An empty cursor means no further page, the same as null, a wrong type, a missing member or a
  // page that is not an object.
  for (const char* page :
       {R"({"nextCursor":""})", R"({"nextCursor":null})", R"({"nextCursor":3})", R"({})", "[]"})
    EXPECT_FALSE(next_cursor(json::parse(page))) << page;
}

TEST(TitleFormat, ExactNamesOnly) {
  EXPECT_EQ(parse_title_format("outcome"), TitleFormat::Outcome);
  // Letter case counts, so the capitalised spelling gives no format.
  EXPECT_FALSE(parse_title_format("Concise"));
  EXPECT_FALSE(parse_title_format(""));
}

}  // namespace
}  // namespace larkspan::doctor::titles
