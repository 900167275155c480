// The changes between two texts made in place in a third: what changed goes where it stands, every
// other byte of the third stays, and what only the second text had never reaches it.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/toml_edit/toml_edit.hpp"

namespace larkspan::toml_edit {
namespace {

// The base is the user's text; `before` what a program made of it; `after` that text edited.
constexpr std::string_view kBase =
    "# settings\nmodel = 'gpt-5.5'\nfeatures.web_search_request = true\napproval_policy = \"on-request\"\n\n"
    "[ model_providers.custom ]\t# mine\n\tname = \"Mock\"\n\t# first line inside\n\n\tbase_url = "
    "\"https://real.example/v1\"\n\n[projects.\"/w/a\"]\ntrust_level = \"trusted\"\n\n[tui]\nnotifications = "
    "true\n";
constexpr std::string_view kBefore =
    "model_provider = \"custom\"\nmodel = \"gpt-test\"\napproval_policy = \"on-request\"\n\n"
    "[model_providers.custom]\nname = \"Mock\"\nbase_url = \"http://127.0.0.1:1/v1\"\nwire_api = "
    "\"responses\"\n\n"
    "[projects.\"/w/a\"]\ntrust_level = \"trusted\"\n\n[tui]\nnotifications = true\n\n[features]\n"
    "web_search_request = true\n";

struct Case {
  const char* label;
  std::string_view after;
  std::string_view expected;
};

/// Each case's `after` with `base` and `before`, against its expected text.
template <std::size_t N>
void expect_each(std::string_view base, std::string_view before, const Case (&cases)[N]) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto merged = apply_changes(base, before, c.after);
    ASSERT_TRUE(merged) << merged.error().display();
    EXPECT_EQ(*merged, c.expected);
  }
}

/// A case of its own base and `before`.
struct ThreeWay {
  const char* label;
  std::string_view base;
  std::string_view before;
  std::string_view after;
  std::string_view expected;
};

template <std::size_t N>
void expect_each(const ThreeWay (&cases)[N]) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto merged = apply_changes(c.base, c.before, c.after);
    ASSERT_TRUE(merged) << merged.error().display();
    EXPECT_EQ(*merged, c.expected);
  }
}

TEST(ApplyChanges, EachChangeLandsWhereItStandsAndNothingElseMoves) {
  const Case cases[] = {
      {"nothing changed", kBefore, kBase},
      {"a table inserted before [tui]",
       "model_provider = \"custom\"\nmodel = \"gpt-test\"\napproval_policy = \"on-request\"\n\n"
       "[model_providers.custom]\nname = \"Mock\"\nbase_url = \"http://127.0.0.1:1/v1\"\nwire_api = "
       "\"responses\"\n\n[projects.\"/w/a\"]\ntrust_level = \"trusted\"\n\n[projects.\"/w/b\"]\ntrust_level "
       "= "
       "\"trusted\"\n\n[tui]\nnotifications = true\n\n[features]\nweb_search_request = true\n",
       "# settings\nmodel = 'gpt-5.5'\nfeatures.web_search_request = true\napproval_policy = "
       "\"on-request\"\n\n"
       "[ model_providers.custom ]\t# mine\n\tname = \"Mock\"\n\t# first line inside\n\n\tbase_url = "
       "\"https://real.example/v1\"\n\n[projects.\"/w/a\"]\ntrust_level = "
       "\"trusted\"\n\n[projects.\"/w/b\"]\n"
       "trust_level = \"trusted\"\n\n[tui]\nnotifications = true\n"},
      {"a key added, a name changed and a comment added inside the current table; a root key deleted",
       "model_provider = \"custom\"\nmodel = \"gpt-test\"\n\n"
       "[model_providers.custom]\nname = \"Renamed\"  # new name\nbase_url = \"http://127.0.0.1:1/v1\"\n"
       "stream_max_retries = 9\n# added here\nwire_api = \"responses\"\n\n"
       "[projects.\"/w/a\"]\ntrust_level = \"trusted\"\n\n[tui]\nnotifications = true\n\n[features]\n"
       "web_search_request = true\n",
       "# settings\nmodel = 'gpt-5.5'\nfeatures.web_search_request = true\n\n"
       "[ model_providers.custom ]\t# mine\n\tname = \"Renamed\"  # new name\n\t# first line "
       "inside\n\n\tbase_url = "
       "\"https://real.example/v1\"\nstream_max_retries = 9\n# added "
       "here\n\n[projects.\"/w/a\"]\ntrust_level = "
       "\"trusted\"\n\n[tui]\nnotifications = true\n"},
      {"a whole table deleted, a table added at the end, the model changed",
       "model_provider = \"custom\"\nmodel = \"gpt-other\"\napproval_policy = \"on-request\"\n\n"
       "[model_providers.custom]\nname = \"Mock\"\nbase_url = \"http://127.0.0.1:1/v1\"\nwire_api = "
       "\"responses\"\n\n[projects.\"/w/a\"]\ntrust_level = \"trusted\"\n\n[features]\n"
       "web_search_request = true\n\n[profiles.added]\nmodel = \"o3\"\n",
       "# settings\nmodel = 'gpt-5.5'\nfeatures.web_search_request = true\napproval_policy = "
       "\"on-request\"\n\n"
       "[ model_providers.custom ]\t# mine\n\tname = \"Mock\"\n\t# first line inside\n\n\tbase_url = "
       "\"https://real.example/v1\"\n\n[projects.\"/w/a\"]\ntrust_level = \"trusted\"\n\n[profiles.added]\n"
       "model = \"o3\"\n"},
  };
  constexpr std::string_view kKeepModel[] = {"model"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto merged = apply_changes(kBase, kBefore, c.after, kKeepModel);
    ASSERT_TRUE(merged) << merged.error().display();
    EXPECT_EQ(*merged, c.expected);
  }
}

// A table removed goes with the lines inside it that only the base had; the comment after its
// last key heads the next table and stays. Two tables added in a row keep their order, also
// where they have to move past keys of the base's table.
TEST(ApplyChanges, RemovedAndAddedTablesTakeTheirOwnLinesOnly) {
  auto removed = apply_changes("[a]\n# about x\nx = 1\n\n# heading b\n[b]\ny = 2\n",
                               "[a]\nx = 1\n\n# heading b\n[b]\ny = 2\n", "# heading b\n[b]\ny = 2\n");
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_EQ(*removed, "# heading b\n[b]\ny = 2\n");
  auto added = apply_changes("[a]\nx = 1\nkept = 0\n[z]\n", "[a]\nx = 1\n[z]\n",
                             "[a]\nx = 1\n[n1]\nq = 1\n[n2]\nr = 2\n[z]\n");
  ASSERT_TRUE(added) << added.error().display();
  EXPECT_EQ(*added, "[a]\nx = 1\nkept = 0\n[n1]\nq = 1\n[n2]\nr = 2\n[z]\n");
}

// The comment and blank lines above a table belong to it: they go where it goes and leave with
// it, also where the same comment heads every table or where the program's own table stood
// beside it; the blank line the program left where its table went stays the program's. The lines
// a table leaves behind (it moved or took another name without them) stay where they stood, also
// a comment put above it just before it moved: where it stood in the base, above its blank lines.
TEST(ApplyChanges, TheLinesAboveATableGoWithIt) {
  constexpr std::string_view kSearch = "\n[mcp_servers.larkspan-search]\nurl = \"http://127.0.0.1:1/mcp\"\n";
  const std::string ruled =
      "a = 1\n\n# ----\n[profiles.x]\nm = 1\n\n# ----\n[tui]\nn = 1\n\n# ----\n[history]\np = 1\n";
  const std::string ruled_taken =
      "a = 1\n\n# ----\n[profiles.x]\nm = 1\nw = 9\n\n# ----\n[tui]\nn = 1\n\n# ----\n[history]\np = 1\n" +
      std::string(kSearch);
  const std::string ruled_edited = "a = 1\n\n# ----\n\n# ----\n# note\n\n# ----\n[history]\np = 1\n" +
                                   std::string(kSearch) + "\n[profiles.x]\nm = 1\nw = 9\n";
  const std::string renamed_base = "a = 1\n\n[profiles.fast]\nm = 1\n\n[[skills]]\nx = 1\n";
  const std::string renamed_taken =
      "a = 1\n" + std::string(kSearch) + "\n[profiles.fast]\nm = 1\n\n[[skills]]\nx = 1\n";
  const std::string renamed_edited =
      "a = 1\n" + std::string(kSearch) + "\n[profiles.fast_2]\nm = 1\n\n[[skills]]\nx = 1\n";
  const std::string appended_taken = "a = 1\n\n[tui]\nn = 1\n" + std::string(kSearch);
  const std::string appended_edited =
      "a = 1\n" + std::string(kSearch) + "\n[tui]\nn = 1\n\n[projects.\"/x/p\"]\ntrust_level = \"trusted\"\n";
  const ThreeWay cases[] = {
      {"a comment added among repeated ones, its table deleted, another moved to the end", ruled, ruled_taken,
       ruled_edited,
       "a = 1\n\n# ----\n\n# ----\n# note\n\n# ----\n[history]\np = 1\n\n[profiles.x]\nm = 1\n"},
      {"a table renamed below the program's own table", renamed_base, renamed_taken, renamed_edited,
       "a = 1\n\n[profiles.fast_2]\nm = 1\n\n[[skills]]\nx = 1\n"},
      {"a table moved below the program's own table, then one appended", "a = 1\n\n[tui]\nn = 1\n",
       appended_taken, appended_edited,
       "a = 1\n\n[tui]\nn = 1\n\n[projects.\"/x/p\"]\ntrust_level = \"trusted\"\n"},
      {"a table moved under the comment at the end, where the program's table went",
       "a = 1\n\n[model_providers.custom]\nname = \"Mock\"\nwire_api = \"responses\"\n\n[tui]\nn = 1\n# "
       "end\n",
       "a = 1\n\n[model_providers.custom]\nname = \"Mock\"\nwire_api = \"responses\"\n\n[tui]\nn = 1\n\n# "
       "end\n",
       "a = 1\n\n[tui]\nn = 1\n\n# end\n\n[model_providers.custom]\nname = \"Mock\"\nwire_api = "
       "\"responses\"\n",
       "a = 1\n\n[tui]\nn = 1\n# end\n\n[model_providers.custom]\nname = \"Mock\"\nwire_api = "
       "\"responses\"\n"},
      {"a table moved away from a comment repeated above the tables after it",
       "# r\na = 1\n\n# r\n[c]\nt = 1\n\n[m]\nt = 2\n\n# r\n\n# r\n[h]\np = 1\n",
       "# r\na = 1\n\n# r\n[c]\n\n# r\n\n# r\n[h]\np = 1\n\n[x]\nu = 1\n",
       "# r\na = 1\n\n# r\n\n# r\n\n# r\n[h]\np = 1\n\n[x]\nu = 1\n\n[c]\n",
       "# r\na = 1\n\n# r\n\n[m]\nt = 2\n\n# r\n\n# r\n[h]\np = 1\n\n[c]\nt = 1\n"},
      {"a table moved to the end, the blank line above it only the base has",
       "[c]\nk = 1\n\n[tui]\nn = 1\n# end\n", "[c]\nk = 1\n[tui]\nn = 1\n\n# end\n\n[x]\nu = 1\n",
       "[c]\nk = 1\n\n# end\n\n[x]\nu = 1\n\n[tui]\nn = 1\n", "[c]\nk = 1\n# end\n\n[tui]\nn = 1\n"},
      {"the last table moved to the end past the comments after it, blank lines only the program's text "
       "has around them",
       "[c]\nk = 1\n\n[tui]\nn = 1\n# end 0\n# end 2\n", "[c]\nk = 1\n[tui]\nn = 1\n\n# end 0\n\n# end 2\n",
       "[c]\nk = 1\n\n# end 0\n\n# end 2\n\n[tui]\nn = 1\n",
       "[c]\nk = 1\n# end 0\n# end 2\n\n[tui]\nn = 1\n"},
      {"the last table moved to the end past the comment after it, with the blank line above it",
       "[h]\np = 1\n\n[t]\nc = 1\n# end\n", "[h]\np = 1\n\n[t]\nc = 1\n# end\n",
       "[h]\np = 1\n# end\n\n[t]\nc = 1\n", "[h]\np = 1\n# end\n\n[t]\nc = 1\n"},
      {"a table moved away from the comment above it, after a key only the program wrote",
       "a = 1\n# mine\n\n[p]\nx = 1\n\n[c]\nn = 1\n\n[m]\nk = 1\n",
       "a = 1\nprog = 2\n# mine\n\n[p]\nx = 1\n\n[m]\nk = 1\n",
       "a = 1\nprog = 2\n# mine\n\n[m]\nk = 1\n\n[p]\nx = 1\n",
       "a = 1\n# mine\n\n[c]\nn = 1\n\n[m]\nk = 1\n\n[p]\nx = 1\n"},
      {"a comment added above a table, then the table moved away, one only the base has after it",
       "a = 1\n\n[p]\nx = 1\n\n[c]\nn = 1\n\n[m]\nk = 1\n", "a = 1\n\n[p]\nx = 1\n\n[m]\nk = 1\n",
       "a = 1\n\n# note\n\n[m]\nk = 1\n\n[p]\nx = 1\n",
       "a = 1\n\n# note\n\n[c]\nn = 1\n\n[m]\nk = 1\n\n[p]\nx = 1\n"},
      {"a comment added right above a table, where the base has a key and a blank line before it",
       "[m]\nk = 1\ntoken = \"t\"\n\n[tui]\nn = 1\n", "[m]\nk = 1\n[tui]\nn = 1\n",
       "[m]\nk = 1\n# note\n[tui]\nn = 1\n", "[m]\nk = 1\ntoken = \"t\"\n\n# note\n[tui]\nn = 1\n"},
      {"a blank line and a comment added right above a table, where the base has a blank line before it",
       "[m]\nk = 1\ntoken = \"t\"\n\n[tui]\nn = 1\n", "[m]\nk = 1\n[tui]\nn = 1\n",
       "[m]\nk = 1\n\n# note\n[tui]\nn = 1\n", "[m]\nk = 1\ntoken = \"t\"\n\n# note\n[tui]\nn = 1\n"},
      {"a comment and a blank line under it added right above a table, where the base has a blank line "
       "before it",
       "[m]\nk = 1\ntoken = \"t\"\n\n[tui]\nn = 1\n", "[m]\nk = 1\n[tui]\nn = 1\n",
       "[m]\nk = 1\n# note\n\n[tui]\nn = 1\n", "[m]\nk = 1\ntoken = \"t\"\n\n# note\n\n[tui]\nn = 1\n"},
      {"a comment added right above a table that then moved to the end, below the base's blank line",
       "[m]\nk = 1\ntoken = \"t\"\n\n[tui]\nn = 1\n", "[m]\nk = 1\n[tui]\nn = 1\n\n[p]\nq = 1\n",
       "[m]\nk = 1\n# note\n\n[p]\nq = 1\n\n[tui]\nn = 1\n",
       "[m]\nk = 1\ntoken = \"t\"\n\n# note\n\n[tui]\nn = 1\n"},
      {"a comment added right above a table that then moved to the end, a table only the base has after it",
       "[c]\nk = 1\n\n[mine]\nm = 1\n\n[only]\nq = 1\n\n[s]\nx = 1\n",
       "[c]\nk = 1\n\n[mine]\nm = 1\n\n[s]\nx = 1\n", "[c]\nk = 1\n\n# note\n\n[s]\nx = 1\n\n[mine]\nm = 1\n",
       "[c]\nk = 1\n\n# note\n\n[only]\nq = 1\n\n[s]\nx = 1\n\n[mine]\nm = 1\n"},
      {"a table of more keys moved below the next one, whose comment the program parted from it",
       "a = 1\n\n[m]\nx = 1\n# c\n\n[s]\ny = 1\n", "a = 1\np = 1\n\n[m]\nx = 2\nt = 1\n\n# c\n\n[s]\ny = 1\n",
       "a = 1\np = 1\n\n# c\n\n[s]\ny = 1\n\n[m]\nx = 2\nt = 1\n",
       "a = 1\n# c\n\n[s]\ny = 1\n\n[m]\nx = 1\n"},
      {"a table of more keys moved to the end past the last one, a table only the base has between them",
       "a = 1\n[c]\nk = 1\nx = 1\ny = 1\ntoken = \"t\"\n\n[only]\nq = 1\n\n[tui]\nn = 1\n",
       "a = 1\n[c]\nk = 1\nx = 1\ny = 1\n[tui]\nn = 1\n", "a = 1\n[tui]\nn = 2\n\n[c]\nk = 1\nx = 1\ny = 1\n",
       "a = 1\n\n[only]\nq = 1\n\n[tui]\nn = 2\n\n[c]\nk = 1\nx = 1\ny = 1\ntoken = \"t\"\n"},
      {"two tables moved to the end away from repeated comments, one only the base has between them",
       "a = 1\n\n# r\n[c]\nk = 1\ntoken = \"t\"\n\n[m]\nt = 2\n\n# r\n[u]\nn = 1\n\n# r\n[h]\np = 1\n",
       "a = 1\nprog = 2\n\n# r\n[c]\nk = 1\n\n# r\n[u]\nn = 1\n\n# r\n[h]\np = 1\n\n[x]\nu = 1\n",
       "a = 1\nprog = 2\n\n# r\n\n# r\n\n# r\n[h]\np = 1\n\n[x]\nu = 1\n\n[c]\nk = 1\n\n[u]\nn = 1\n",
       "a = 1\n\n# r\n\n[m]\nt = 2\n\n# r\n\n# r\n[h]\np = 1\n\n[c]\nk = 1\ntoken = \"t\"\n\n[u]\nn = "
       "1\n"},
      {"every table moved to the end below the program's own, one only the base has between them",
       "a = 1\n\n[c]\nk = 1\nj = 2\n\n[m]\nt = 2\n\n[u]\nn = 1\n",
       "a = 1\n\n[c]\nk = 1\nj = 2\n\n[u]\nn = 1\n\n[x]\nu = 1\n",
       "a = 1\n\n[x]\nu = 1\n\n[c]\nk = 1\nj = 2\n\n[u]\nn = 1\n",
       "a = 1\n\n[m]\nt = 2\n\n[c]\nk = 1\nj = 2\n\n[u]\nn = 1\n"},
      {"a table of more keys moved to the end past one, one only the base has between them",
       "a = 1\n\n[c]\nk = 1\nj = 2\nh = 3\n\n[m]\nt = 2\n\n[s]\nn = 1\ni = 2\n# end\n",
       "a = 1\n\n[c]\nk = 1\nj = 2\nh = 3\n\n[s]\nn = 1\ni = 2\n\n# end\n",
       "a = 1\n\n[s]\nn = 1\ni = 2\n\n# end\n\n[c]\nk = 1\nj = 2\nh = 3\n",
       "a = 1\n\n[m]\nt = 2\n\n[s]\nn = 1\ni = 2\n# end\n\n[c]\nk = 1\nj = 2\nh = 3\n"},
      {"a comment put above a table then moved to the end, the program's text showing the table below "
       "it in the base further up",
       "[c]\nn = 1\n\n[mine]\nx = 1\n\n[m]\nk = 1\ntoken = \"t\"\n\n[s]\ny = 1\n",
       "[m]\nk = 1\n\n[mine]\nx = 1\n\n[s]\ny = 1\n", "[m]\nk = 1\n\n# note\n\n[s]\ny = 1\n\n[mine]\nx = 1\n",
       "[c]\nn = 1\n\n# note\n\n[m]\nk = 1\ntoken = \"t\"\n\n[s]\ny = 1\n\n[mine]\nx = 1\n"},
      {"a comment put above a table then moved to the end, the blank line above it only the base has",
       "[m]\nk = 1\ntoken = \"t\"\n\n[tui]\nn = 1\n", "[m]\nk = 1\n[tui]\nn = 1\n\n[mcp]\nu = 1\n",
       "[m]\nk = 1\n# note\n\n[mcp]\nu = 1\n\n[tui]\nn = 2\n",
       "[m]\nk = 1\ntoken = \"t\"\n\n# note\n\n[tui]\nn = 2\n"},
  };
  expect_each(cases);
}

// The lines above a table removed that only the base has (the program's text put its own table
// right after the keys above, without them) leave with it as when the program's text shows them;
// the lines the edit kept stay, and so do those after its last key, whatever table moved below.
TEST(ApplyChanges, ATableRemovedTakesTheLinesAboveItTheProgramsTextLeftOut) {
  const ThreeWay cases[] = {
      {"the last table, after a blank line", "[m]\nk = 1\ntoken = \"t\"\n\n[tui]\nn = 1",
       "[m]\nk = 1\n[tui]\nn = 1\n\n[p]\nq = 1", "[m]\nk = 1\n\n[p]\nq = 1", "[m]\nk = 1\ntoken = \"t\"\n"},
      {"under a comment, a table after it", "[m]\nk = 1\n\n# the screen\n[tui]\nn = 1\n\n[z]\nq = 1\n",
       "[m]\nk = 1\n[tui]\nn = 1\n\n[z]\nq = 1\n", "[m]\nk = 1\n\n[z]\nq = 1\n",
       "[m]\nk = 1\n\n[z]\nq = 1\n"},
      {"below a comment the edit kept", "[m]\nk = 1\n\n# keep\n\n[tui]\nn = 1\n",
       "[m]\nk = 1\n\n# keep\n[tui]\nn = 1\n", "[m]\nk = 1\n\n# keep\n", "[m]\nk = 1\n\n# keep\n"},
      {"below a comment the edit kept, after a blank line only the program's text has, a table it "
       "leaves out between them",
       "[c]\nk = 1\n# end\n\n[m]\nq = 1\n\n[tui]\nn = 1\n", "[c]\nk = 1\n\n# end\n\n[tui]\nn = 1\n",
       "[c]\nk = 1\n\n# end\n", "[c]\nk = 1\n# end\n\n[m]\nq = 1\n"},
      {"the table below the comment moved to the end, past the program's table",
       "[s]\nk = 1\n# end\n\n[c]\nn = 1\n", "[s]\nk = 1\n\n# end\n\n[c]\nn = 1\n\n[mcp]\nu = 1\n",
       "[s]\nk = 1\n\n# end\n\n[mcp]\nu = 1\n\n[c]\nn = 1\n", "[s]\nk = 1\n# end\n\n[c]\nn = 1\n"},
      {"the table above the comment at the end deleted, after a blank line only the program's text has, "
       "another table moved below the comment",
       "[m]\nq = 1\n\n[k]\nx = 1\n\n[s]\nn = 1\n# end\n", "[m]\nq = 1\n\n[k]\nx = 1\n\n[s]\nn = 1\n\n# end\n",
       "[k]\nx = 1\n\n# end\n\n[m]\nq = 1\n", "[k]\nx = 1\n# end\n\n[m]\nq = 1\n"},
      {"after a table only the base has, a table appended in its place",
       "[c]\nk = 1\n\n[m]\nq = 1\n\n[s]\nn = 1\n", "[c]\nk = 1\n\n[s]\nn = 1\n", "[c]\nk = 1\n\n[p]\nt = 1\n",
       "[c]\nk = 1\n\n[m]\nq = 1\n\n[p]\nt = 1\n"},
      {"after a table only the base has, the last one", "[c]\nk = 1\n\n[m]\nq = 1\n\n[s]\nn = 1\n",
       "[c]\nk = 1\n\n[s]\nn = 1\n", "[c]\nk = 1\n", "[c]\nk = 1\n\n[m]\nq = 1\n"},
      {"under a comment put above it, after a blank line only the base has", "[c]\nk = 1\n\n[s]\nn = 1",
       "[c]\nk = 1\n[s]\nn = 1", "[c]\nk = 1\n# note\n", "[c]\nk = 1\n\n# note\n"},
      {"under a comment put above it, after a blank line only the base has, the blank line below it kept",
       "[c]\nk = 1\ntoken = \"t\"\n\n[s]\nn = 1\n\n[z]\nq = 1\n", "[c]\nk = 1\n[s]\nn = 1\n\n[z]\nq = 1\n",
       "[c]\nk = 1\n# note\n\n[z]\nq = 1\n", "[c]\nk = 1\ntoken = \"t\"\n\n# note\n\n[z]\nq = 1\n"},
      {"under a comment put above it, after a table only the base has, the blank line below it kept",
       "[c]\nk = 1\ntoken = \"t\"\n\n[m]\nq = 1\n\n[s]\nn = 1\n\n[z]\nu = 1\n",
       "[c]\nk = 1\n[s]\nn = 1\n\n[z]\nu = 1\n", "[c]\nk = 1\n# note\n\n[z]\nu = 1\n",
       "[c]\nk = 1\ntoken = \"t\"\n\n[m]\nq = 1\n\n# note\n\n[z]\nu = 1\n"},
  };
  expect_each(cases);
}

// A later text of the program's carries the user's table along; taking the user's change out of
// it again leaves what the program alone wrote, so that the table still counts as the user's.
TEST(ApplyChanges, ChangesCarriedIntoALaterTextCanBeTakenOutAgain) {
  const std::string base = "a = 1\n\n[tui]\nn = true\n";
  const std::string first = "a = 1\np = 2\n\n[tui]\nn = true\n\n[mcp.s]\nu = 1\n";
  const std::string edited = first + "\n[prof]\nm = 1\n";
  const std::string second = "a = 1\np = 2\n\n[tui]\nn = true\n\n[prof]\nm = 1\n";
  auto second_alone = apply_changes(second, edited, first);
  ASSERT_TRUE(second_alone);
  const std::string third = second + "\n[mcp.s]\nu = 1\n";
  auto third_alone = apply_changes(third, second, *second_alone);
  ASSERT_TRUE(third_alone);
  auto restored = apply_changes(base, *third_alone, third);
  ASSERT_TRUE(restored);
  EXPECT_EQ(*restored, base + "\n[prof]\nm = 1\n") << *second_alone << "----\n" << *third_alone;
}

TEST(ApplyChanges, ABaseWithoutFinalLineFeedGetsOneOnlyBeforeWhatFollows) {
  auto same = apply_changes("a = 1", "a = 1\nb = 2\n", "a = 1\nb = 2\n");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, "a = 1");
  auto added = apply_changes("a = 1", "a = 1\nb = 2\n", "a = 1\nb = 2\n[t]\nc = 3\n");
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, "a = 1\n[t]\nc = 3\n");
}

// The base's last line without a line feed stays so under another name of its table; a line that
// follows it, or the table removed with it (another one added at the end), gives the text one.
TEST(ApplyChanges, ABaseWithoutFinalLineFeedKeepsItsLastLineThroughARename) {
  constexpr std::string_view kUsers = "a = 1\n\n[t]\nb = 2";
  constexpr std::string_view kTaken = "a = 1\n\n[t]\nb = 2\n\n[p]\nq = 1\n";
  const Case cases[] = {
      {"the last table renamed", "a = 1\n\n[t2]\nb = 2\n\n[p]\nq = 1\n", "a = 1\n\n[t2]\nb = 2"},
      {"renamed, its value changed", "a = 1\n\n[t2]\nb = 3\n\n[p]\nq = 1\n", "a = 1\n\n[t2]\nb = 3"},
      {"renamed under a new comment", "a = 1\n\n# mine\n[t2]\nb = 2\n\n[p]\nq = 1\n",
       "a = 1\n\n# mine\n[t2]\nb = 2"},
      {"renamed, a table appended after it", "a = 1\n\n[t2]\nb = 2\n\n[p]\nq = 1\n\n[n]\nc = 3\n",
       "a = 1\n\n[t2]\nb = 2\n\n[n]\nc = 3\n"},
      {"deleted", "a = 1\n\n[p]\nq = 1\n", "a = 1\n"},
      {"deleted, another table added", "a = 1\n\n[p]\nq = 1\n\n[n]\nb = 2\n", "a = 1\n\n[n]\nb = 2\n"},
  };
  expect_each(kUsers, kTaken, cases);
  // The last line only gained a line break (a comment put after it): the rest of it stays the
  // base's, as the comment after its value.
  auto followed = apply_changes("a = 1\n[t]\nb = 2 # mine", "a = 1\n[t]\nb = 2 # as written",
                                "a = 1\n[t]\nb = 2 # as written\n# added\n");
  ASSERT_TRUE(followed) << followed.error().display();
  EXPECT_EQ(*followed, "a = 1\n[t]\nb = 2 # mine\n# added\n");
  // A last table of no keys.
  auto renamed =
      apply_changes("a = 1\n\n[t]", "a = 1\n\n[t]\n\n[p]\nq = 1\n", "a = 1\n\n[t2]\n\n[p]\nq = 1\n");
  ASSERT_TRUE(renamed) << renamed.error().display();
  EXPECT_EQ(*renamed, "a = 1\n\n[t2]");
}

// The program's text ending as the base does: a line feed the edit added at the end is the edit's,
// also where it came with a table moved to the end, its line break carried along as the edited
// text shows it; a moved table that ends the edited text without one ends the result so.
TEST(ApplyChanges, ATableMovedToTheEndEndsTheTextAsTheEditedTextDoes) {
  constexpr std::string_view kUsers = "a = 1\n\n[t]\nb = 2";
  constexpr std::string_view kTaken = "a = 1\n\n[t]\nb = 2\n\n[p]\nq = 1";
  const Case cases[] = {
      {"a line feed added at the end", "a = 1\n\n[t]\nb = 2\n\n[p]\nq = 1\n", "a = 1\n\n[t]\nb = 2\n"},
      {"the last table moved after the program's", "a = 1\n\n[p]\nq = 1\n\n[t]\nb = 2\n",
       "a = 1\n\n[t]\nb = 2\n"},
      {"moved with a comment above it", "a = 1\n\n[p]\nq = 1\n\n# mine\n[t]\nb = 2\n",
       "a = 1\n\n# mine\n[t]\nb = 2\n"},
      {"moved below a comment and a blank line", "a = 1\n\n[p]\nq = 1\n\n# mine\n\n[t]\nb = 2\n",
       "a = 1\n\n# mine\n\n[t]\nb = 2\n"},
      {"renamed and moved", "a = 1\n\n[p]\nq = 1\n\n[t2]\nb = 2\n", "a = 1\n\n[t2]\nb = 2\n"},
      {"moved, its line break taken away", "a = 1\n\n[p]\nq = 1\n\n[t]\nb = 2", "a = 1\n\n[t]\nb = 2"},
      {"a table appended, then the last one moved after it",
       "a = 1\n\n[p]\nq = 1\n\n[n]\nc = 3\n\n[t]\nb = 2\n", "a = 1\n\n[n]\nc = 3\n\n[t]\nb = 2\n"},
  };
  expect_each(kUsers, kTaken, cases);
}

// The program's table put between a table and the comment above it: the blank line above the
// table is the program's text, and moved along with the table it still parts it from the line
// before it.
TEST(ApplyChanges, TheBlankLineAboveATableMovesWithItWhereverTheProgramPutIt) {
  auto moved = apply_changes("[d]\nx = 1\n\n# note\n[f]\nm = 1\n\n[s]\np = 1\n",
                             "[d]\nx = 1\n\n# note\n\n[prog]\nu = 1\n\n[f]\nm = 1\n\n[s]\np = 1\n",
                             "[d]\nx = 1\n\n# note\n\n[prog]\nu = 1\n\n[s]\np = 1\n\n[f]\nm = 1\n# end\n");
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(*moved, "[d]\nx = 1\n\n# note\n\n[s]\np = 1\n\n[f]\nm = 1\n# end\n");
}

// A table renamed is the same table under another name: it stays where the base has it, beside
// the base's tables the program's text left out, and what the program wrote in it never reaches
// the result; whatever else it is, a table removed and another added is no rename.
TEST(ApplyChanges, ARenamedTableIsTheBasesTableUnderItsNewName) {
  constexpr std::string_view kUsers =
      "a = 1\n\n[model_providers.custom]\nname = \"Mine\"\nbase_url = \"https://real.example/v1\"\n\n"
      "[model_providers.managed]\nname = \"Managed\"\n\n# the screen\n[tui]\nnotifications = true\n";
  constexpr std::string_view kTaken =
      "a = 1\n\n[model_providers.custom]\nname = \"Mine\"\nbase_url = \"http://127.0.0.1:1/v1\"\n\n"
      "# the screen\n[tui]\nnotifications = true\n\n[mcp_servers.larkspan-search]\nurl = \"u\"\n";
  const Case cases[] = {
      {"renamed beside a table the program's text left out",
       "a = 1\n\n[model_providers.custom]\nname = \"Mine\"\nbase_url = \"http://127.0.0.1:1/v1\"\n\n"
       "# the screen\n[tui_2]\nnotifications = true\n\n[mcp_servers.larkspan-search]\nurl = \"u\"\n",
       "a = 1\n\n[model_providers.custom]\nname = \"Mine\"\nbase_url = \"https://real.example/v1\"\n\n"
       "[model_providers.managed]\nname = \"Managed\"\n\n# the screen\n[tui_2]\nnotifications = true\n"},
      {"renamed, a key added to it",
       "a = 1\n\n[model_providers.custom]\nname = \"Mine\"\nbase_url = \"http://127.0.0.1:1/v1\"\n\n"
       "# the screen\n[tui_2]\nnotifications = true\nadded = 2\n\n[mcp_servers.larkspan-search]\nurl = "
       "\"u\"\n",
       "a = 1\n\n[model_providers.custom]\nname = \"Mine\"\nbase_url = \"https://real.example/v1\"\n\n"
       "[model_providers.managed]\nname = \"Managed\"\n\n# the screen\n[tui_2]\nnotifications = true\n"
       "added = 2\n"},
      {"the current table renamed: the program's address stays out",
       "a = 1\n\n[model_providers.mine]\nname = \"Mine\"\nbase_url = \"http://127.0.0.1:1/v1\"\n\n"
       "# the screen\n[tui]\nnotifications = true\n\n[mcp_servers.larkspan-search]\nurl = \"u\"\n",
       "a = 1\n\n[model_providers.mine]\nname = \"Mine\"\nbase_url = \"https://real.example/v1\"\n\n"
       "[model_providers.managed]\nname = \"Managed\"\n\n# the screen\n[tui]\nnotifications = true\n"},
      {"deleted, another table of other keys added",
       "a = 1\n\n[model_providers.custom]\nname = \"Mine\"\nbase_url = \"http://127.0.0.1:1/v1\"\n\n"
       "[mcp_servers.larkspan-search]\nurl = \"u\"\n\n[n]\nc = 3\n",
       "a = 1\n\n[model_providers.custom]\nname = \"Mine\"\nbase_url = \"https://real.example/v1\"\n\n"
       "[model_providers.managed]\nname = \"Managed\"\n\n[n]\nc = 3\n"},
  };
  expect_each(kUsers, kTaken, cases);
}

// A key the program's text leaves out of a table (a token a login strips) stays in its table: a
// table or comment put after the table's last key the user saw goes below it, never above it.
TEST(ApplyChanges, WhatFollowsATablesLastKeyGoesBelowTheKeysTheProgramLeftOut) {
  constexpr std::string_view kUsers =
      "[model_providers.managed]\nname = \"Managed\"\nwire_api = \"responses\"\n"
      "experimental_bearer_token = \"sk-managed\"\n";
  constexpr std::string_view kTaken =
      "[model_providers.managed]\nname = \"Managed\"\nwire_api = \"responses\"\n";
  const Case cases[] = {
      {"a table appended",
       "[model_providers.managed]\nname = \"Managed\"\nwire_api = \"responses\"\n\n[n]\nx = 1\n",
       "[model_providers.managed]\nname = \"Managed\"\nwire_api = \"responses\"\n"
       "experimental_bearer_token = \"sk-managed\"\n\n[n]\nx = 1\n"},
      {"a comment appended",
       "[model_providers.managed]\nname = \"Managed\"\nwire_api = \"responses\"\n# at the end\n",
       "[model_providers.managed]\nname = \"Managed\"\nwire_api = \"responses\"\n"
       "experimental_bearer_token = \"sk-managed\"\n# at the end\n"},
      {"a key added after the last one",
       "[model_providers.managed]\nname = \"Managed\"\nwire_api = \"responses\"\nenv_key = \"K\"\n",
       "[model_providers.managed]\nname = \"Managed\"\nwire_api = \"responses\"\nenv_key = \"K\"\n"
       "experimental_bearer_token = \"sk-managed\"\n"},
  };
  expect_each(kUsers, kTaken, cases);
}

// A table the program put in the user's file alone (a connection it claimed) stands at its end
// for the user: what they put at the end of the text they see, a table, a comment or a table
// moved there, goes below it, and the lines that ended the text already stay above it.
TEST(ApplyChanges, WhatIsPutAtTheEndGoesBelowATableOnlyTheBaseHasThere) {
  constexpr std::string_view kUsers = "[a]\nx = 1\n\n[b]\ny = 2\n# end\n\n[managed]\nname = \"M\"\n";
  constexpr std::string_view kTaken = "[a]\nx = 1\n\n[b]\ny = 2\n# end\n";
  const Case cases[] = {
      {"a table appended", "[a]\nx = 1\n\n[b]\ny = 2\n# end\n\n[p]\nt = 1\n",
       "[a]\nx = 1\n\n[b]\ny = 2\n# end\n\n[managed]\nname = \"M\"\n\n[p]\nt = 1\n"},
      {"a comment appended", "[a]\nx = 1\n\n[b]\ny = 2\n# end\n# later\n",
       "[a]\nx = 1\n\n[b]\ny = 2\n# end\n\n[managed]\nname = \"M\"\n# later\n"},
      {"a table moved to the end", "[b]\ny = 2\n# end\n\n[a]\nx = 1\n",
       "[b]\ny = 2\n# end\n\n[managed]\nname = \"M\"\n\n[a]\nx = 1\n"},
      {"a key added to the last table stays in it", "[a]\nx = 1\n\n[b]\ny = 2\nz = 3\n# end\n",
       "[a]\nx = 1\n\n[b]\ny = 2\nz = 3\n# end\n\n[managed]\nname = \"M\"\n"},
  };
  expect_each(kUsers, kTaken, cases);
  // The program's text shows that table further up (the current one), its own table after the
  // user's end, or a blank line of its own between the last key and the comment that ends it.
  const ThreeWay shown_above[] = {
      {"a table appended before the program's own", kUsers,
       "[managed]\nname = \"M\"\n\n[a]\nx = 1\n\n[b]\ny = 2\n# end\n\n[search]\nu = 1\n",
       "[managed]\nname = \"M\"\n\n[a]\nx = 1\n\n[b]\ny = 2\n# end\n\n[p]\nt = 1\n\n[search]\nu = 1\n",
       "[a]\nx = 1\n\n[b]\ny = 2\n# end\n\n[managed]\nname = \"M\"\n\n[p]\nt = 1\n"},
      {"a table appended below the comment that ended the user's last table, the program's own in its "
       "place",
       kUsers, "[a]\nx = 1\n\n[managed]\nname = \"P\"\n# end\n",
       "[a]\nx = 1\n\n[managed]\nname = \"P\"\n# end\n\n[p]\nt = 1\n",
       "[a]\nx = 1\n\n[b]\ny = 2\n# end\n\n[managed]\nname = \"M\"\n\n[p]\nt = 1\n"},
      {"a table appended below the comment at the end, a blank line of the program's above it", kUsers,
       "[a]\nx = 1\n\n[b]\ny = 2\n\n# end\n", "[a]\nx = 1\n\n[b]\ny = 2\n\n# end\n\n[p]\nt = 1\n",
       "[a]\nx = 1\n\n[b]\ny = 2\n# end\n\n[managed]\nname = \"M\"\n\n[p]\nt = 1\n"},
  };
  expect_each(shown_above);
}

// A key is the same key wherever it stands: moved by the user, it takes the base's value where
// the program's is unchanged; what only the program wrote goes whichever place it was moved to.
TEST(ApplyChanges, KeysAndTablesAreComparedByPathNotByPlace) {
  constexpr std::string_view kUsers =
      "model_provider = \"custom\"\n\n[model_providers.custom]\nname = \"Mine\"\nbase_url = "
      "\"https://real.example/v1\"\nenv_key = \"MY_KEY\"\n\n[tui]\nnotifications = true\n";
  constexpr std::string_view kTaken =
      "model_provider = \"custom\"\n\n[model_providers.custom]\nname = \"Mine\"\nbase_url = "
      "\"http://127.0.0.1:1/v1\"\nexperimental_bearer_token = \"tok\"\n\n[tui]\nnotifications = true\n\n"
      "[mcp_servers.larkspan-search]\nurl = \"http://127.0.0.1:1/mcp\"\n";
  const Case cases[] = {
      {"the current table cut and pasted at the end",
       "model_provider = \"custom\"\n\n[tui]\nnotifications = true\n\n[mcp_servers.larkspan-search]\nurl = "
       "\"http://127.0.0.1:1/mcp\"\n\n[model_providers.custom]\nname = \"Mine\"\nbase_url = "
       "\"http://127.0.0.1:1/v1\"\nexperimental_bearer_token = \"tok\"\n",
       "model_provider = \"custom\"\n\n[tui]\nnotifications = true\n\n[model_providers.custom]\nname = "
       "\"Mine\"\nbase_url = \"https://real.example/v1\"\nenv_key = \"MY_KEY\"\n"},
      {"the program's entry moved up, a key of the current table moved up and renamed",
       "model_provider = \"custom\"\n\n[model_providers.custom]\nbase_url = \"http://127.0.0.1:1/v1\"\n"
       "name = \"Other\"\nexperimental_bearer_token = \"tok\"\n\n[mcp_servers.larkspan-search]\nurl = "
       "\"http://127.0.0.1:1/mcp\"\n\n[tui]\nnotifications = true\n",
       "model_provider = \"custom\"\n\n[model_providers.custom]\nbase_url = \"https://real.example/v1\"\n"
       "name = \"Other\"\nenv_key = \"MY_KEY\"\n\n[tui]\nnotifications = true\n"},
      {"the table the program rewrote deleted",
       "model_provider = \"custom\"\n\n[tui]\nnotifications = true\n\n[mcp_servers.larkspan-search]\nurl = "
       "\"http://127.0.0.1:1/mcp\"\n",
       kUsers},
      {"a line only the program wrote typed over",
       "model_provider = \"custom\"\n\n[model_providers.custom]\nname = \"Mine\"\nbase_url = "
       "\"http://127.0.0.1:1/v1\"\nexperimental_bearer_token = \"typed\"\n\n[tui]\nnotifications = "
       "true\n\n[mcp_servers.larkspan-search]\nurl = \"http://127.0.0.1:1/mcp\"\n",
       "model_provider = \"custom\"\n\n[model_providers.custom]\nname = \"Mine\"\nbase_url = "
       "\"https://real.example/v1\"\nexperimental_bearer_token = \"typed\"\nenv_key = \"MY_KEY\"\n\n[tui]\n"
       "notifications = true\n"},
  };
  expect_each(kUsers, kTaken, cases);
}

// Dotted keys of the root and the same keys under their table's header are one key: a change
// made under the program's [features] lands on the user's dotted line, an addition beside it.
TEST(ApplyChanges, ADottedKeyAndTheSameKeyUnderItsHeaderAreOneKey) {
  constexpr std::string_view kUsers = "features.unified_exec = false\nfeatures.other = 1\napproval = \"x\"\n";
  constexpr std::string_view kTaken = "approval = \"x\"\n\n[features]\nunified_exec = false\nother = 1\n";
  auto changed = apply_changes(kUsers, kTaken,
                               "approval = \"x\"\n\n[features]\nunified_exec = true\nother = 1\nadded = "
                               "true\n");
  ASSERT_TRUE(changed) << changed.error().display();
  EXPECT_EQ(*changed,
            "features.unified_exec = true\nfeatures.other = 1\nfeatures.added = true\napproval = \"x\"\n");
}

// The byte order mark, the line ends and the line feed at the end are the edited text's where
// the edit changed them, and the base's otherwise.
TEST(ApplyChanges, LineEndsAndTheByteOrderMarkFollowTheEdit) {
  constexpr std::string_view kUsers = "a = 1\n\n[t] # mine\nb = 2";
  constexpr std::string_view kTaken = "a = 1\n\n[t] # mine\nb = 2\n\n[p]\nq = 1\n";
  const Case cases[] = {
      {"made CRLF", "a = 1\r\n\r\n[t] # mine\r\nb = 2\r\n\r\n[p]\r\nq = 1\r\n",
       "a = 1\r\n\r\n[t] # mine\r\nb = 2"},
      {"a byte order mark added",
       "\xEF\xBB\xBF"
       "a = 1\n\n[t] # mine\nb = 2\n\n[p]\nq = 1\n",
       "\xEF\xBB\xBF"
       "a = 1\n\n[t] # mine\nb = 2"},
      {"a table appended", "a = 1\n\n[t] # mine\nb = 2\n\n[p]\nq = 1\n\n[n]\nc = 3\n",
       "a = 1\n\n[t] # mine\nb = 2\n\n[n]\nc = 3\n"},
      {"the final line feed taken away", "a = 1\n\n[t] # mine\nb = 2\n\n[p]\nq = 1\n\n[n]\nc = 3",
       "a = 1\n\n[t] # mine\nb = 2\n\n[n]\nc = 3"},
  };
  expect_each(kUsers, kTaken, cases);
}

TEST(ApplyChanges, TextsThatDoNotParseFail) {
  EXPECT_FALSE(apply_changes("a = ", "a = 1\n", "a = 1\n"));
  EXPECT_FALSE(apply_changes("a = 1\n", "a = 1\n", "a = [\n"));
}

// Lines longer than the editor keeps as views of the text (it copies them) and longer than a
// unit's own view of a part can say: each comes through whole, edited, kept or moved.
TEST(ApplyChanges, VeryLongLinesComeThroughWhole) {
  const std::string comment = "# " + std::string(70000, 'c') + "\n";
  const std::string value = "\"" + std::string(70000, 'v') + "\"";
  const std::string other = "\"" + std::string(40000, 'o') + "\"";
  const std::string array = "[\n  \"" + std::string(40000, 'a') + "\",\n  1,\n]";
  const std::string key = "\"" + std::string(33000, 'k') + "\"";
  const std::string base = comment + "model = \"m\"\nlong = " + value + "\n" + key +
                           " = 1\n\n[a]\nlist = " + array + "\n[ b ]\nx = 1\n";
  const std::string before = "model_provider = \"p\"\n" + base;
  struct LongCase {
    const char* label;
    std::string after;
    std::string expected;
  };
  const LongCase cases[] = {
      {"a long value changed",
       "model_provider = \"p\"\n" + comment + "model = \"m\"\nlong = " + other + "\n" + key +
           " = 2\n\n[a]\nlist = " + array + "\n[ b ]\nx = 1\n",
       comment + "model = \"m\"\nlong = " + other + "\n" + key + " = 2\n\n[a]\nlist = " + array +
           "\n[ b ]\nx = 1\n"},
      {"a table of long lines moved",
       "model_provider = \"p\"\n" + comment + "model = \"m\"\nlong = " + value + "\n" + key +
           " = 1\n\n[ b ]\nx = 2\n[a]\nlist = " + array + "\n",
       comment + "model = \"m\"\nlong = " + value + "\n" + key +
           " = 1\n\n[ b ]\nx = 2\n[a]\nlist = " + array + "\n"},
      {"a long comment moved",
       "model_provider = \"p\"\nmodel = \"m\"\nlong = " + value + "\n" + key +
           " = 1\n\n[a]\nlist = " + array + "\n" + comment + "[ b ]\nx = 1\n",
       "model = \"m\"\nlong = " + value + "\n" + key + " = 1\n\n[a]\nlist = " + array + "\n" + comment +
           "[ b ]\nx = 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto merged = apply_changes(base, before, c.after);
    ASSERT_TRUE(merged) << merged.error().display();
    EXPECT_TRUE(*merged == c.expected) << "the result differs from the expected text";
  }
}

// Twenty thousand tables with an edit at both ends: aligned by their unique lines, in time that
// grows with the text (a scan per table would take minutes).
TEST(ApplyChanges, ManyTablesWithEditsAtBothEnds) {
  std::string base;
  for (int i = 0; i < 20000; ++i)
    base += "[projects.\"/w/" + std::to_string(i) + "\"]\ntrust_level = \"trusted\"\n\n";
  const std::string before = "model_provider = \"x\"\n" + base;
  const std::string after = "# top\n" + before + "[tui]\nnotifications = true\n";
  auto merged = apply_changes(base, before, after);
  ASSERT_TRUE(merged) << merged.error().display();
  EXPECT_EQ(*merged, "# top\n" + base + "[tui]\nnotifications = true\n");
}

}  // namespace
}  // namespace larkspan::toml_edit
