// Citation blocks in stored reply bodies: entry lines, escaping, repeated blocks.
#include "memory/citations.hpp"

#include <gtest/gtest.h>

namespace larkspan::memory::citations {
namespace {

// Puts one opening and one closing marker pair around the entries with a newline on each side, so
// callers pass entry lines joined by \n and without a trailing one.
std::string block(std::string_view entries) {
  return "<oai-mem-citation><citation_entries>\n" + std::string(entries) +
         "\n</citation_entries></oai-mem-citation>";
}

TEST(CitationEntryLine, Cases) {
  struct Case {
    // The last colon splits path from lines, so a drive letter or "notes:a.md:3" keeps its earlier
    // colon. An end that is unreadable or below the start falls back to the start: 9-3 gives 9 to
    // 9. An unreadable start drops the entry. 18446744073709551615 is the largest unsigned 64-bit
    // value; one more overflows and gives no citation.
    std::string line;
    std::optional<MemoryCitation> expected;
  } cases[] = {
      {"MEMORY.md:12-15|note=[release steps]", MemoryCitation{"MEMORY.md", "release steps", 12, 15}},
      {"C:\\memories\\a.md:7", MemoryCitation{"C:\\memories\\a.md", "", 7, 7}},
      {"a.md:9-3", MemoryCitation{"a.md", "", 9, 9}},
      {"a.md:5-x", MemoryCitation{"a.md", "", 5, 5}},
      {"a.md: 5 - +8 ", MemoryCitation{"a.md", "", 5, 8}},
      {"a.md:x-5", std::nullopt},
      {"a.md:-5", std::nullopt},
      {"a.md:+4", MemoryCitation{"a.md", "", 4, 4}},
      {"a.md:18446744073709551615",
       MemoryCitation{"a.md", "", 18446744073709551615ull, 18446744073709551615ull}},
      {"a.md:18446744073709551616", std::nullopt},
      {":5", std::nullopt},
      {"no colon", std::nullopt},
      {"notes:a.md:3", MemoryCitation{"notes:a.md", "", 3, 3}},
      {"a.md:3|note=", MemoryCitation{"a.md", "", 3, 3}},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_entry_line(c.line), c.expected) << c.line;
}

TEST(Citations, JsonEscapedBlockParsesLikeTheRawOne) {
  const std::string raw = block("MEMORY.md:3-4|note=[the \"why\"]\nresources/app.md:12-12");
  // In this raw string \n, \r\n and \" are backslash sequences, not control characters, so they
  // must be unescaped before the entries can be split into lines.
  const std::string escaped =
      R"(data: {"delta":"<oai-mem-citation><citation_entries>\nMEMORY.md:3-4|note=[the \"why\"]\r\nresources/app.md:12-12\n</citation_entries></oai-mem-citation>"})";
  const auto from_raw = parse_citations(raw);
  ASSERT_EQ(from_raw.size(), 2u);
  EXPECT_EQ(from_raw[0], (MemoryCitation{"MEMORY.md", "the \"why\"", 3, 4}));
  EXPECT_EQ(parse_citations(escaped), from_raw);
}

TEST(Citations, RepeatedBlocksAndMissingMarkers) {
  const std::string one = block("a.md:1");
  // The same entry in two blocks is returned once.
  EXPECT_EQ(parse_citations(one + " text " + one).size(), 1u);
  // An unclosed block ends the scan.
  EXPECT_EQ(parse_citations(block("a.md:1") + "<oai-mem-citation><citation_entries>\nb.md:2").size(), 1u);
  EXPECT_TRUE(parse_citations("<oai-mem-citation>no entries</oai-mem-citation>").empty());
  // Only the first entry list of a block counts.
  const auto first_only = parse_citations(
      "<oai-mem-citation><citation_entries>a.md:1</citation_entries><citation_entries>b.md:2</"
      "citation_entries>"
      "</oai-mem-citation>");
  ASSERT_EQ(first_only.size(), 1u);
  EXPECT_EQ(first_only[0].path, "a.md");
}

TEST(Citations, UnicodeEscapes) {
  // A surrogate pair joins into one character and a lone half becomes U+FFFD. An escape with a
  // non-hex digit and a final single backslash stay as written.
  EXPECT_EQ(unescape_block(R"(\u00e9 \ud83d\ude00 \ud83d x \u12G4 \)"), "é 😀 \uFFFD x \\u12G4 \\");
  // The sign takes one of the four digit places: +041 is read as hex 41, the letter A.
  EXPECT_EQ(unescape_block(R"(\u+041)"), "A");
  EXPECT_EQ(unescape_block(R"(a\\b\"c\/)"), "a\\b\"c/");
}

}  // namespace
}  // namespace larkspan::memory::citations
