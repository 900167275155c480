// Round trip: every valid text serialises back byte for byte, and invalid texts are refused.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/toml_edit/toml_edit.hpp"
#include "base/toml_edit/tomlpp.hpp"
#include "support/temp_home.hpp"

namespace te = larkspan::toml_edit;

// The suffix filter skips other entries in the directory, and the count makes a directory with no
// TOML files fail instead of passing with nothing compared.
TEST(RoundTrip, EveryCorpusFileComesBackByteForByte) {
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(LK_CODEX_CORPUS_DIR)) {
    if (entry.path().extension() != ".toml") continue;
    ++files;
    std::string text = larkspan::testing::read_file(entry.path());
    auto doc = te::Document::parse(text);
    ASSERT_TRUE(doc.has_value()) << entry.path() << ": " << doc.error().display();
    EXPECT_EQ(doc->to_string(), text) << entry.path();
  }
  EXPECT_GT(files, 0);
}

// Each text holds a layout detail that a serialiser writing from values alone would lose: a
// missing final newline, CRLF endings, blanks inside headers and braces, the quoting style, or a
// tab before a comment.
TEST(RoundTrip, SmallTexts) {
  const char* cases[] = {
      "",
      "   ",
      "\n\n",
      "# only a comment",
      "a = 1",
      "a=1\r\nb=2\r\n",
      "[a]\n[b]\n",
      "[ a . b ]  # spaced header\nx = 1\n",
      "[[ arr ]]\n[[arr]]\n",
      "a = [\n  1, # one\n  2,\n]\n",
      "t = { }\n",
      "s = 'C:\\path'\n",
      "k = \"\"\"\\\n   x\"\"\"\n",
      "\"a.b\" = 1\n'c' . d = 2\n",
      "a = 1 \t# trailing\t\n",
  };
  for (const char* c : cases) {
    auto doc = te::Document::parse(c);
    ASSERT_TRUE(doc.has_value()) << c;
    EXPECT_EQ(doc->to_string(), c);
  }
}

TEST(RoundTrip, InvalidTextsGiveThePositionAndMessage) {
  struct Case {
    const char* text;
    std::size_t line;
  } cases[] = {{"a = ", 1},
               {"a = 1\nb = [1,\n", 2},
               {"a = 1\na = 2\n", 2},
               {"[t]\nx=1\n[t]\n", 3},
               {"x = \"open\n", 1}};
  for (const auto& c : cases) {
    auto doc = te::Document::parse(c.text);
    ASSERT_FALSE(doc.has_value()) << c.text;
    EXPECT_EQ(doc.error().line, c.line) << c.text;
    EXPECT_FALSE(doc.error().message.empty());
    // Searching backwards from index 0 can only match at the very start, so this is a prefix test.
    EXPECT_EQ(doc.error().display().rfind("TOML parse error at line ", 0), 0u);
  }
}

TEST(RoundTrip, ReadsTypedValues) {
  auto doc = te::Document::parse(
      "s = \"a\\tb\\u00e9\"\ni = 0x10\nf = 1e3\nb = true\nd = 1979-05-27\n"
      "arr = [1, 2]\nt = { x.y = 1 }\n[tab]\nk = 'lit'\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->get_string({"s"}), "a\tb\xC3\xA9");
  EXPECT_EQ(doc->get_integer({"i"}), 16);
  EXPECT_EQ(doc->get_float({"f"}), 1000.0);
  EXPECT_EQ(doc->get_bool({"b"}), true);
  EXPECT_EQ(doc->kind({"d"}), te::ItemKind::DateTime);
  EXPECT_EQ(doc->kind({"arr"}), te::ItemKind::Array);
  EXPECT_EQ(doc->kind({"t"}), te::ItemKind::InlineTable);
  // No braces are written for x: the dotted key x.y creates it inside t, and it takes the inline
  // kind of the table around it.
  EXPECT_EQ(doc->kind({"t", "x"}), te::ItemKind::InlineTable);
  EXPECT_EQ(doc->get_integer({"t", "x", "y"}), 1);
  EXPECT_EQ(doc->kind({"tab"}), te::ItemKind::Table);
  EXPECT_EQ(doc->get_string({"tab", "k"}), "lit");
  // A getter of the wrong type gives no value; it does not convert the integer to text.
  EXPECT_EQ(doc->get_string({"i"}), std::nullopt);
  // Keys are listed in the order written, with the header's table last, and only at the top level:
  // x and k are absent.
  EXPECT_EQ(doc->keys({}), (std::vector<std::string>{"s", "i", "f", "b", "d", "arr", "t", "tab"}));
}

// Characters toml++'s white-space table mishandles: the fuzzer's text is refused
// cleanly, and inside keys and strings they round-trip and read back as written.
TEST(RoundTrip, CharactersTomlppMishandlesAreSafe) {
  const std::string refused[] = {
      "mo=1\"5\xEF\xBB\xB8n",        // U+FEF8 after a broken value
      "a = '''\n'''\xEF\xB7\x9A\n",  // U+FDDA after a multi-line literal string
      "a = 1\xE3\x80\x81\n",         // U+3001 after a value
      "k = 1\xC3\xA9\n",             // U+00E9 after a value
      "k = \"\"\"a\\\n\xC3\xA9",     // unterminated after a line-ending backslash
  };
  for (const auto& text : refused) EXPECT_FALSE(te::Document::parse(text).has_value()) << text;

  const std::string valid =
      "\"cl\xC3\xA9\" = \"caf\xC3\xA9 \xEF\xBB\xB8\"\n"
      "m = \"\"\"a\\\n  \xC3\xA9t\xC3\xA9\"\"\"\n"
      "# comment \xC3\xA9\n";
  auto doc = te::Document::parse(valid);
  ASSERT_TRUE(doc.has_value()) << doc.error().display();
  EXPECT_EQ(doc->to_string(), valid);
  EXPECT_EQ(doc->get_string({"cl\xC3\xA9"}), "caf\xC3\xA9 \xEF\xBB\xB8");
  // The line-ending backslash swallows the newline and the two blanks after it, but must stop at
  // the first byte of the accented letter, which is not white space.
  EXPECT_EQ(doc->get_string({"m"}), "a\xC3\xA9t\xC3\xA9");

  // The same text goes through the toml++ entry point too, so both ways of reading must agree on
  // the decoded strings.
  auto parsed = te::parse_tomlpp(valid);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed.table()["cl\xC3\xA9"].value<std::string>(), "caf\xC3\xA9 \xEF\xBB\xB8");
  EXPECT_EQ(parsed.table()["m"].value<std::string>(), "a\xC3\xA9t\xC3\xA9");
}

// Each key of a table header or dotted key is one level deeper, below the table it is written
// in: past 256 levels (the depth toml++ allows arrays and inline tables) the text is refused
// before toml++ or the editor builds anything, however long the key (a header of 16,000 keys
// once took the program past 11 GB).
TEST(RoundTrip, KeysNestedDeeperThan256LevelsAreRefusedBeforeAnyParse) {
  // Builds name0, name1 and so on with the joint between them: three parts of 'k' give k0.k1.k2.
  // The numbers keep the keys distinct and let a case name the exact key that crosses the limit.
  const auto chain = [](char name, std::size_t parts, std::string_view joint = ".") {
    std::string out;
    for (std::size_t i = 0; i < parts; ++i) out += (i ? std::string(joint) : "") + name + std::to_string(i);
    return out;
  };
  // More dots than the limit has levels, so a check that counted dots inside quotes, strings or
  // comments would refuse the accepted cases.
  const std::string dots(300, '.');
  const struct {
    const char* label;
    std::string text;
    std::size_t line = 0;       // 0: accepted
    // Counted from the outermost key: with two quoted keys in front, k254 is the 257th. An array
    // adds a level as well: 200 header keys, x and the array make 202, so k54 is the 257th. Outer
    // headers use 'h' where 'k' names would let the search below find the key in the header.
    const char* past = "k256";  // the first key past the limit
  } cases[] = {
      {"a header of 255 keys holding a key", "[" + chain('k', 255) + "]\nx = 1\n"},
      {"a header of 256 keys holding a key", "[" + chain('h', 256) + "]\nk256 = 1\n", 2},
      {"a header of 257 keys", "[" + chain('k', 257) + "]\n", 1},
      {"the same after a byte order mark", "\xEF\xBB\xBF[" + chain('k', 257) + "]\n", 1},
      {"an array-of-tables header of 257 keys", "a = 1\n[[" + chain('k', 257) + "]]\n", 2},
      {"a dotted key of 257 keys", "a = 1\n" + chain('k', 257) + " = 1\n", 2},
      {"blanks around the dots", chain('k', 257, " . ") + " = 1\n", 1},
      {"quoted keys", "[\"q\".'r'." + chain('k', 255) + "]\n", 1, "k254"},
      {"a header of 128 keys holding a dotted key of 128 keys",
       "[" + chain('h', 128) + "]\n" + chain('k', 128) + " = 1\n"},
      {"a header of 128 keys holding a dotted key of 129 keys",
       "[" + chain('h', 128) + "]\n" + chain('k', 129) + " = 1\n", 2, "k128"},
      {"a dotted key in an inline table", "t = { " + chain('k', 256) + " = 1 }\n", 1, "k255"},
      {"an inline table in an array below a header of 200 keys",
       "[" + chain('h', 200) + "]\nx = [\n  { " + chain('k', 60) + " = 1 },\n]\n", 3, "k54"},
      {"dots inside one quoted key", "[\"a" + dots + "b\"]\nx = 1\n"},
      {"dots in values, strings and comments",
       "f = 1.5\nt = 07:32:00.999\ns = \"" + dots + "\" # " + dots + "\nm = '''\n" + dots + "\n'''\n"},
      {"the header of 16,000 keys", "[" + chain('k', 16000) + "]\nx = 1\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto doc = te::Document::parse(c.text);
    auto plain = te::parse_tomlpp(c.text);
    // An accepted text must pass both entry points, so the depth check cannot be stricter in one
    // than in the other.
    if (c.line == 0) {
      ASSERT_TRUE(doc) << doc.error().display();
      EXPECT_EQ(doc->to_string(), c.text);
      EXPECT_TRUE(plain);
      continue;
    }
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().line, c.line);
    EXPECT_EQ(doc.error().message,
              "exceeded maximum nested key depth of 256 (each key of a table header or dotted key is one "
              "level deeper)");
    const auto at = c.text.find(c.past);
    const auto line_start = c.text.rfind('\n', at);
    const std::size_t bom = c.text.starts_with("\xEF") ? 3 : 0;  // no column of its own
    // The column is 1-based and counts from the byte after the last newline before the key. In the
    // plain dotted key of 257 keys, k256 is at offset 1176 and the newline at 5, giving 1176 - 6 +
    // 1 = 1171. With the byte order mark the offset is 1174 and there is no newline, so 1174 - 0 +
    // 1 - 3 = 1172, the same as without the mark.
    EXPECT_EQ(doc.error().column, at - (line_start == std::string::npos ? 0 : line_start + 1) + 1 - bom);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().description(), doc.error().message);
  }
}
