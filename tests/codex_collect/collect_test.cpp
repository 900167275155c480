#include <gtest/gtest.h>

#include "codex/collect/codex_collect.hpp"

namespace larkspan::codex_collect {
namespace {

TEST(CitationCounts, TimesAndOrder) {
  struct Case {
    std::int64_t millis;
    const char* text;
  };
  // Milliseconds round down to the second, also below zero: -1 becomes 23:59:59 of the day before
  // the epoch, not 00:00:00. Values too large or too small for a date give the epoch itself
  // instead of failing.
  const Case cases[] = {
      {1'740'816'942'999, "2025-03-01T08:15:42Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {0, "1970-01-01T00:00:00Z"},
      {951'782'400'000, "2000-02-29T00:00:00Z"},
      {8'210'298'412'800'000, "1970-01-01T00:00:00Z"},  // beyond year 262142
      {INT64_MIN, "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_from_millis(c.millis), c.text) << c.millis;
  // Listed with b first, yet the result must start with a. Each value pairs the count with the
  // last time in milliseconds.
  const CitationTallies tallies = {{{"b", "2"}, {3, 0}}, {{"a", "1"}, {7, -1}}};
  const std::vector<CitationCount> expected = {{"a", "1", 7, "1969-12-31T23:59:59Z"},
                                               {"b", "2", 3, "1970-01-01T00:00:00Z"}};
  EXPECT_EQ(to_citation_counts(tallies), expected);
  EXPECT_TRUE(to_citation_counts({}).empty());
  EXPECT_EQ(record::to_compact(expected[0]),
            R"({"slug":"a","entryId":"1","count":7,"lastCitedAt":"1969-12-31T23:59:59Z"})");
}

struct Check {
  std::string dir;
  std::string command;
  bool operator==(const Check&) const = default;
};

TEST(CoveringProjectChecks, LongestDirectoryWinsComponentWise) {
  const std::vector<std::pair<Check, std::filesystem::path>> candidates = {
      {{"/work", "a"}, normalize_path("/work")},
      {{"/work/app", "b"}, normalize_path("/work/app")},
  };
  // The result has one slot per input directory, in input order, and the slot is empty when no
  // candidate covers it. "/work/application" begins with the text "/work/app" but is a different
  // path component, so only "/work" covers it.
  const auto out = covering_project_checks<Check>(
      {"/work/app/src", "/work/docs", "/work/application", "/other", "/work//app/./x/"}, candidates);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0]->command, "b");
  EXPECT_EQ(out[1]->command, "a");
  EXPECT_EQ(out[2]->command, "a");
  EXPECT_FALSE(out[3]);
  EXPECT_EQ(out[4]->command, "b");
  // Equal length, same place: the later one.
  const std::vector<std::pair<Check, std::filesystem::path>> twins = {
      {{"/w/x", "first"}, normalize_path("/w/x")}, {{"/w/x", "second"}, normalize_path("/w//x")}};
  EXPECT_EQ(covering_project_checks<Check>({"/w/x/y"}, twins)[0]->command, "second");
  EXPECT_TRUE(covering_project_checks<Check>({}, candidates).empty());
  // Doubled slashes, "." and the trailing slash go, but ".." stays: if c were a symbolic link,
  // dropping "c/.." from the text could name another directory.
  EXPECT_EQ(normalize_path("/nonexistent-lk/a//b/./c/../d/"),
            std::filesystem::path("/nonexistent-lk/a/b/c/../d"));
}

struct Status {
  int cli = 0;
  bool enabled = false;
  std::string path;
};

TEST(MarkEnabledClis, OnlyListedKindsAreEnabled) {
  // The incoming flag is overwritten, not merged: kinds 1 and 3 arrive enabled and leave disabled,
  // while the other fields pass through.
  const auto out = mark_enabled_clis<Status, int>({{1, true, "a"}, {2, false, "b"}, {3, true, "c"}}, {2});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_FALSE(out[0].enabled);
  EXPECT_TRUE(out[1].enabled);
  EXPECT_FALSE(out[2].enabled);
  EXPECT_EQ(out[2].path, "c");
  for (const auto& s : mark_enabled_clis<Status, int>({{1, true, "a"}}, {})) EXPECT_FALSE(s.enabled);
}

TEST(SmallSteps, LabelsLiteralsAndExchanges) {
  EXPECT_EQ(project_labels(std::map<std::string, int>{{"b", 1}, {"a", 2}}),
            (std::vector<std::string>{"project:a", "project:b"}));
  // A quote inside an id is doubled, so the literal does not end early, and an empty id still
  // yields a literal.
  EXPECT_EQ(quote_sql_ids({"ab'c", ""}), (std::vector<std::string>{"'ab''c'", "''"}));
  // Unlike the SQL quoting, a backquote inside a label is left as it is.
  EXPECT_EQ(backquote_labels({"model", "sandbox_mode", "a`b"}),
            (std::vector<std::string>{"`model`", "`sandbox_mode`", "`a`b`"}));
  EXPECT_EQ(format_exchanges({{"hi", "hello"}}), (std::vector<std::string>{"Visitor:\nhi\n\nCodex:\nhello"}));
  EXPECT_TRUE(quote_sql_ids({}).empty());
  EXPECT_TRUE(backquote_labels({}).empty());
  EXPECT_TRUE(format_exchanges({}).empty());
}

}  // namespace
}  // namespace larkspan::codex_collect
