// The plain reader's values of a config.toml are the editor document's: the same paths found,
// the same strings and switches, the same error for a text that does not parse.
#include "codex/config/plain_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/toml_edit/toml_edit.hpp"

namespace larkspan::testing {
namespace {

using codex_config::PlainConfig;
using toml_edit::Document;
using toml_edit::Path;

// Every path a text below could answer for, and the paths through its values and arrays.
const std::vector<Path> kPaths = {
    {},
    {"model_provider"},
    {"model_providers"},
    {"model_providers", "relay"},
    {"model_providers", "relay", "base_url"},
    {"model_providers", "relay", "requires_openai_auth"},
    {"model_providers", "relay", "http_headers"},
    {"model_providers", "relay", "http_headers", "X-Lk-Dev-Token"},
    {"model_providers", "relay", "base_url", "more"},
    {"model_providers", "a.b"},
    {"model_providers", "a.b", "base_url"},
    {"model_providers", "ü"},
    {"model_providers", "ü", "base_url"},
    {"features"},
    {"features", "chronicle"},
    {"base_url"},
    {"list"},
    {"list", "0"},
};

// Document's answers serve as the expected values, so none are written out here. A new row only
// has to parse in both readers, but a key it brings in is compared only if kPaths names it.
TEST(PlainConfig, ReadsEveryPathAsTheEditorDocumentDoes) {
  // The rows spell the same keys as headers, inline tables, dotted keys and arrays of tables,
  // since each form can take a different way through a reader. Some hold the wrong type on
  // purpose: with base_url = 7, get_string must answer for a number just as Document does.
  const std::vector<std::string> texts = {
      "",
      "\n  \n",
      "model_provider = \"relay\"\n[model_providers.relay]\nbase_url = \"https://r/v1\"\n"
      "requires_openai_auth = true\n[model_providers.relay.http_headers]\nX-Lk-Dev-Token = \"t\"\n",
      "model_provider = \"relay\"\nmodel_providers = { relay = { base_url = \"https://r\", "
      "http_headers = { X-Lk-Dev-Token = 3 } } }\n",
      "model_providers.relay.base_url = \"dotted\"\nmodel_providers.relay.requires_openai_auth = \"yes\"\n",
      "[model_providers]\nrelay.base_url = 'literal'\n\"a.b\" = { base_url = \"\"\"multi\nline\"\"\" }\n",
      "[[model_providers]]\nbase_url = \"in an array\"\n[[model_providers]]\nrelay = { base_url = \"x\" }\n",
      "model_providers = [{ relay = { base_url = \"x\" } }]\n",
      "[model_providers.\"ü\"]\nbase_url = \"\\u00fc \\\"quoted\\\"\"\n",
      "\xEF\xBB\xBF[features]\nchronicle = false\n",
      "features = { chronicle = true }\nbase_url = \"root\"\n",
      "features = \"off\"\nlist = [1, 2]\n[model_providers.relay]\nbase_url = 7\nhttp_headers = \"h\"\n",
      "[features]\nchronicle = \"true\"\n[features.chronicle_more]\n",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const auto doc = Document::parse(text);
    const auto plain = PlainConfig::parse(text);
    // Both results are dereferenced below, so a failed parse has to end the test here.
    ASSERT_TRUE(doc.has_value());
    ASSERT_TRUE(plain.has_value());
    for (const auto& path : kPaths) {
      SCOPED_TRACE(::testing::PrintToString(path));
      // Each path gets all three questions whatever its value is. The path ending in "more" steps
      // through base_url even where that is a string, and the empty path asks about the root.
      EXPECT_EQ(plain->is_table_like(path), doc->is_table_like(path));
      EXPECT_EQ(plain->get_string(path), doc->get_string(path));
      EXPECT_EQ(plain->get_bool(path), doc->get_bool(path));
    }
  }
}

TEST(PlainConfig, ATextThatDoesNotParseGivesTheJudgesError) {
  // Some rows break a rule about keys rather than the grammar: a.b = 1 makes a a table, so a = 2
  // then defines it a second time.
  const std::vector<std::string> texts = {
      "model_provider = \n", "[a]\nx = 1\n[a]\n", "a = \"\x01\"\n",
      "k\xC3\xBC = 1\n",     "a = 1\nb = [1, \n", "a.b = 1\na = 2\n",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const auto plain = PlainConfig::parse(text);
    const auto judged = toml_edit::check(text);
    // check returns the error it found, so a value here means the text was refused, the reverse of
    // parse.
    ASSERT_TRUE(judged.has_value());
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().line, judged->line);
    EXPECT_EQ(plain.error().column, judged->column);
    EXPECT_EQ(plain.error().message, judged->message);
    // The editor has to refuse the text too, so that both readers accept the same files.
    EXPECT_FALSE(Document::parse(text).has_value());
  }
}

}  // namespace
}  // namespace larkspan::testing
