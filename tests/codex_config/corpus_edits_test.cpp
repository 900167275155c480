// Every edit on the corpus of real-world config files leaves the lines it does not touch
// byte-identical and in order, and the result is valid TOML.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/toml_edit/toml_edit.hpp"
#include "codex/config/codex_config.hpp"
#include "codex/config_write/codex_config_write.hpp"
#include "support/temp_home.hpp"
#include "test_tokens.hpp"

namespace cc = larkspan::codex_config;
namespace cw = larkspan::codex_config_write;
using larkspan::testing::takeover_base_url;

namespace {

// Keeps each line break with its line, so a change from CRLF to LF counts as a changed line. For
// "a\nb" the result is "a\n" and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    // The last line has no break. Pointing at the final character makes the length below come out
    // right and ends the loop.
    if (nl == std::string::npos) nl = text.size() - 1;
    out.push_back(text.substr(start, nl - start + 1));
    start = nl + 1;
  }
  return out;
}

/// Input lines that are not kept, in order, in the output (longest common subsequence).
std::vector<std::string> dropped_lines(const std::string& before, const std::string& after) {
  auto a = lines_of(before), b = lines_of(after);
  // l[i][j] is the length of the longest common run of kept lines between a from i on and b from j
  // on. The extra row and column of zeros stand for an exhausted side.
  std::vector<std::vector<int>> l(a.size() + 1, std::vector<int>(b.size() + 1, 0));
  // Filled from the end, because each cell needs the ones after it. Testing before decrementing
  // avoids unsigned wraparound at zero.
  for (std::size_t i = a.size(); i-- > 0;)
    for (std::size_t j = b.size(); j-- > 0;)
      l[i][j] = a[i] == b[j] ? l[i + 1][j + 1] + 1 : std::max(l[i + 1][j], l[i][j + 1]);
  std::vector<std::string> dropped;
  std::size_t i = 0, j = 0;
  while (i < a.size()) {
    if (j < b.size() && a[i] == b[j]) {
      ++i;
      ++j;
    } else if (j < b.size() && l[i][j + 1] >= l[i + 1][j]) {
      // Skipping an output line here costs no match, so it is taken as inserted. For A B C against
      // A X C, X is skipped and then B is dropped, since skipping C as well would lose a match.
      ++j;
    } else {
      dropped.push_back(a[i++]);
    }
  }
  return dropped;
}

// An edit paired with the text that marks the lines it may change. An empty list means no input
// line may be altered or lost.
struct Edit {
  const char* name;
  std::function<std::string(const std::string&)> apply;
  std::vector<std::string> may_touch;  // a dropped line must contain one of these
};

}  // namespace

TEST(CorpusEdits, UntouchedLinesStayByteIdentical) {
  // The calls to value() throw when an edit fails, so an edit that refuses a corpus file fails the
  // test instead of being passed over.
  const Edit edits[] = {
      {"set model",
       [](const std::string& t) { return cc::set_provider_field(t, "model", "gpt-5.2").value(); },
       {"model ="}},
      {"register search",
       [](const std::string& t) { return cc::register_search_mcp(t, takeover_base_url()).value(); },
       {"mcp_servers = {"}},
      {"disable web search",
       [](const std::string& t) { return cc::set_web_search_disabled(t, true).value(); },
       {"web_search"}},
      {"analytics off",
       [](const std::string& t) { return cw::disable_analytics_in_text(t).value(); },
       {"analytics", "enabled"}},
      {"merge empty provider",
       [](const std::string& t) { return cw::merge_provider_config(t, "").value(); },
       {"model", "base_url", "wire_api", "experimental_bearer_token"}},
      {"remove route header", [](const std::string& t) { return cc::remove_route_header(t); }, {}},
  };
  for (const auto& entry : std::filesystem::directory_iterator(LK_CODEX_CORPUS_DIR)) {
    if (entry.path().extension() != ".toml") continue;
    std::string text = larkspan::testing::read_file(entry.path());
    for (const Edit& e : edits) {
      std::string out = e.apply(text);
      SCOPED_TRACE(entry.path().filename().string() + ": " + e.name);
      // check returns a problem if it finds one, so an empty result means valid TOML.
      EXPECT_FALSE(larkspan::toml_edit::check(out).has_value()) << out;
      for (const std::string& line : dropped_lines(text, out)) {
        bool allowed = false;
        for (const auto& key : e.may_touch) allowed = allowed || line.find(key) != std::string::npos;
        // A final line without a line break may gain one when something is appended after it.
        bool newline_added = line.back() != '\n' && out.find(line + "\n") != std::string::npos;
        EXPECT_TRUE(allowed || newline_added) << "changed line: [" << line << "]\n" << out;
      }
      if (entry.path().filename() == "crlf.toml") {
        // Looks at the whole output, not just the kept lines, so text added by an edit must use
        // CRLF too.
        for (const std::string& line : lines_of(out))
          EXPECT_TRUE(line.size() >= 2 && line.substr(line.size() - 2) == "\r\n") << "[" << line << "]";
      }
    }
  }
}

TEST(CorpusEdits, CarryingStateBetweenCorpusFiles) {
  std::string hooks = larkspan::testing::read_file(std::filesystem::path(LK_CODEX_CORPUS_DIR) / "hooks.toml");
  std::string basic = larkspan::testing::read_file(std::filesystem::path(LK_CODEX_CORPUS_DIR) / "basic.toml");
  // The first argument is the text that is kept: the last check requires all of its lines to
  // survive, in order, in the result.
  std::string out = cc::carry_hooks_and_state(hooks, basic);
  auto doc = larkspan::toml_edit::Document::parse(out);
  ASSERT_TRUE(doc) << out;
  EXPECT_EQ(doc->get_string({"projects", "/home/dana/src/larkspan", "trust_level"}), "trusted");
  // Checks the kind as well as the presence, since hooks merged into an ordinary table or inline
  // array would be a different structure.
  EXPECT_EQ(doc->kind({"hooks", "PreToolUse"}), larkspan::toml_edit::ItemKind::ArrayOfTables);
  EXPECT_TRUE(dropped_lines(hooks, out).empty());
}
