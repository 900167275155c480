/*
 * Cuts marked blocks out of sample texts, reads files in a temporary home and resolves a path from
 * the environment. The block tests work on strings alone with two short markers; the other two
 * need the temporary home, and the path test sets CODEX_HOME before it asks for the path.
 */
#include "codex/agents_md/agents_md.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::codex_agents_md {
namespace {

constexpr std::string_view kBegin = "<!-- b -->";
constexpr std::string_view kEnd = "<!-- e -->";

// A text without markers comes back unchanged. When text remains on both sides, the blank space
// around the cut shrinks to one empty line: "user text\n\n\n", the block and "\n\n\nafter" give
// "user text\n\nafter".
TEST(FindManagedBlock, CutsTheBlockAndJoinsTheRest) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {"plain text\n", "plain text\n"},
      {"<!-- b -->\nx\n<!-- e -->\n", ""},
      {"<!-- b -->\nx\n<!-- e -->\n\nafter\n", "after\n"},
      {"user text  \n\n<!-- b -->\nx\n<!-- e -->\n", "user text\n"},
      {"user text\n\n\n<!-- b -->x<!-- e -->\n\n\nafter", "user text\n\nafter"},
      {"before\n<!-- b --><!-- e -->   \n \n", "before\n"},
  };
  for (const auto& c : cases) {
    auto out = find_managed_block(c.text, kBegin, kEnd);
    ASSERT_TRUE(out) << c.text;
    EXPECT_EQ(*out, c.expected) << c.text;
  }
}

TEST(FindManagedBlock, RefusesBrokenMarkers) {
  // Exactly one begin followed by one end is accepted; a repeated, lone or reversed marker is an
  // error, not a guess at where the block lies.
  for (std::string_view text : {"<!-- b --> <!-- b --> <!-- e -->", "only <!-- e -->", "only <!-- b -->",
                                "<!-- e --> then <!-- b -->", "<!-- b --><!-- e --><!-- e -->"}) {
    auto out = find_managed_block(text, kBegin, kEnd);
    ASSERT_FALSE(out) << text;
    EXPECT_EQ(out.error(), kMarkerMismatch);
  }
}

TEST(ReadTextIfExists, MissingIsNoneAndBadUtf8IsAnError) {
  testing::TempHome home;
  // There are two layers: the result says whether reading worked, the optional inside whether the
  // file exists.
  EXPECT_EQ(read_text_if_exists(home.path() / "absent.md").value(), std::nullopt);
  testing::write_file(home.path() / "a.md", "héllo");
  EXPECT_EQ(read_text_if_exists(home.path() / "a.md").value(), std::optional<std::string>("héllo"));
  // The bytes 0xFF and 0xFE cannot occur in UTF-8.
  testing::write_file(home.path() / "bad.md", "\xff\xfe");
  auto bad = read_text_if_exists(home.path() / "bad.md");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().display().find("bad.md"), std::string::npos);
}

TEST(CodexAgentsMdPath, FollowsCodexHome) {
  testing::TempHome home;
  testing::ScopedEnv codex_home("CODEX_HOME", (home.path() / "ch").string());
  EXPECT_EQ(codex_agents_md_path(), home.path() / "ch" / "AGENTS.md");
}

}  // namespace
}  // namespace larkspan::codex_agents_md
