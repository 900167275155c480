// Round trip: every valid text serialises back byte for byte, and invalid texts are refused.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/toml_edit/toml_edit.hpp"
#include "base/toml_edit/tomlpp.hpp"
#include "support/temp_home.hpp"

namespace te = larkspan::toml_edit;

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
  EXPECT_EQ(doc->kind({"t", "x"}), te::ItemKind::InlineTable);
  EXPECT_EQ(doc->get_integer({"t", "x", "y"}), 1);
  EXPECT_EQ(doc->kind({"tab"}), te::ItemKind::Table);
  EXPECT_EQ(doc->get_string({"tab", "k"}), "lit");
  EXPECT_EQ(doc->get_string({"i"}), std::nullopt);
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
  EXPECT_EQ(doc->get_string({"m"}), "a\xC3\xA9t\xC3\xA9");

  auto parsed = te::parse_tomlpp(valid);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed.table()["cl\xC3\xA9"].value<std::string>(), "caf\xC3\xA9 \xEF\xBB\xB8");
  EXPECT_EQ(parsed.table()["m"].value<std::string>(), "a\xC3\xA9t\xC3\xA9");
}
