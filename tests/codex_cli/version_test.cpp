/*
 * Pins how a codex version is read, compared and shown. parse_codex_version accepts a command's
 * output or rejects it whole, version_key turns an accepted string into a list of numbers, and
 * choose_newest_codex ranks candidates the way those lists rank. The version_key tests therefore
 * explain the ranking results, ties included. redact_version_output handles text meant for display
 * and is tested apart from the other three.
 */
#include <gtest/gtest.h>

#include "codex/cli/codex_cli.hpp"

namespace larkspan::codex_cli {
namespace {

CodexCommandOutput out(std::string stdout_bytes, bool success = true, std::string err = {}) {
  // The struct takes the error text before the success flag, the reverse of this helper's
  // parameter order.
  return CodexCommandOutput{std::move(stdout_bytes), std::move(err), success};
}

TEST(ParseCodexVersion, Table) {
  struct Case {
    CodexCommandOutput output;
    std::optional<std::string> expected;
  };
  // Outer blanks are trimmed, but a second line, an inner carriage return, an invalid byte or a
  // failed command rejects the output. The length limit is inclusive: 100 characters pass and 101
  // do not.
  const std::vector<Case> cases = {
      {out("codex-cli 0.128.0\n"), "0.128.0"},
      {out("  codex-cli 0.177.3  "), "0.177.3"},
      {out("codex-cli 0.128.0\nsecond line\n"), std::nullopt},
      {out("CODEX-CLI 0.128.0\n"), std::nullopt},
      {out("codex-cli \n"), std::nullopt},
      {out("codex-cli"), std::nullopt},
      {out("codex-cli " + std::string(100, '1')), std::string(100, '1')},
      {out("codex-cli " + std::string(101, '1')), std::nullopt},
      {out("codex-cli 0.128.0\n", false), std::nullopt},
      {out("codex-cli 0.1\xff\n"), std::nullopt},
      {out("codex-cli 0.1\r2"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_codex_version(c.output), c.expected) << c.output.stdout_bytes;
  }
}

TEST(ChooseNewestCodex, EqualVersionsKeepTheEarlierCandidate) {
  // /b beats /a, then /c only equals it and does not replace it, so list order decides ties.
  const auto chosen = choose_newest_codex({{"/a", "0.120.0"}, {"/b", "0.128.0"}, {"/c", "0.128.0"}});
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->path, "/b");
  EXPECT_EQ(chosen->version, "0.128.0");
}

TEST(ChooseNewestCodex, NumericAndPrefixOrdering) {
  EXPECT_EQ(choose_newest_codex({{"/a", "1.2.9"}, {"/b", "1.2.10"}})->path, "/b");
  EXPECT_EQ(choose_newest_codex({{"/a", "1.2"}, {"/b", "1.2.1"}})->path, "/b");
  // Both strings give the key {0, 128, 0}, so this is a tie and the first candidate wins whichever
  // of the two it is.
  EXPECT_EQ(choose_newest_codex({{"/a", "0.128.0"}, {"/b", "0.128.0-alpha.2"}})->path, "/a");
  EXPECT_EQ(choose_newest_codex({{"/a", "0.128.0-alpha.2"}, {"/b", "0.128.0"}})->path, "/a");
  // "beta" has an empty key, which sorts below {0, 0, 1}.
  EXPECT_EQ(choose_newest_codex({{"/a", "beta"}, {"/b", "0.0.1"}})->path, "/b");
  EXPECT_FALSE(choose_newest_codex({}));
}

TEST(VersionKey, StopsAtTheFirstNonNumericPiece) {
  EXPECT_EQ(version_key("0.128.0"), (std::vector<std::uint64_t>{0, 128, 0}));
  EXPECT_EQ(version_key("0.128.0-alpha.2"), (std::vector<std::uint64_t>{0, 128, 0}));
  EXPECT_EQ(version_key("v1.2"), (std::vector<std::uint64_t>{}));
  EXPECT_EQ(version_key("1..2"), (std::vector<std::uint64_t>{1}));
  // The second piece is too large for 64 bits, so the key ends before it instead of wrapping.
  EXPECT_EQ(version_key("1.99999999999999999999"), (std::vector<std::uint64_t>{1}));
}

TEST(RedactVersionOutput, FirstNonEmptyLineRedactedAndCut) {
  EXPECT_EQ(redact_version_output("\n  \r\n  error: boom  \r\nmore"), "error: boom");
  EXPECT_EQ(redact_version_output(""), "");
  EXPECT_EQ(redact_version_output(" \n\n"), "");
  EXPECT_EQ(redact_version_output("see http://127.0.0.1:1/u/secret/v1"),
            "see http://127.0.0.1:1/u/lkdev_rtk_<redacted>/v1");
  const std::string long_line(300, 'x');
  EXPECT_EQ(redact_version_output(long_line).size(), 200u);
  // Characters, not bytes.
  std::string wide;
  for (int i = 0; i < 250; ++i) wide += "\xe6\x97\xa5";
  // 200 characters of three bytes each make 600 bytes.
  EXPECT_EQ(redact_version_output(wide).size(), 600u);
  EXPECT_EQ(redact_version_output("bad \xff byte"), "bad \xef\xbf\xbd byte");
}

}  // namespace
}  // namespace larkspan::codex_cli
