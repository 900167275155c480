#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "codex/cli/codex_cli.hpp"

namespace larkspan::codex_cli {
namespace {

TEST(CodexCliMissingMessage, LanguagesAndEmptyList) {
  struct Case {
    std::string language;
    std::string starts;
  };
  const std::vector<Case> cases = {
      {"zh", "找不到 Codex 命令行程序。"},
      {"zh-TW", "找不到 Codex 命令列程式。"},
      {"ja", "Codex のコマンドラインツールが見つかりません。"},
      {"en", "The Codex command line tool was not found."},
      {"fr", "The Codex command line tool was not found."},
      {"", "The Codex command line tool was not found."},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(codex_cli_missing_message({}, c.language).starts_with(c.starts)) << c.language;
  }
  EXPECT_EQ(
      codex_cli_missing_message({}, "en"),
      "The Codex command line tool was not found.\nPlease install the Codex app or the `codex` command, "
      "then try again.");
}

TEST(CodexCliMissingMessage, ListsEveryTriedLocation) {
  const std::vector<TriedLocation> tried = {
      {"/usr/bin/codex", "  timeout  "},
      {"/opt/codex", "first line\nsecond line"},
      {"/x/codex", ""},
  };
  EXPECT_EQ(format_tried_locations(tried),
            "- /usr/bin/codex: timeout\n- /opt/codex: first line\n- /x/codex: ");
  EXPECT_EQ(format_tried_locations({{"/w/codex", "crlf\r\nnext"}}), "- /w/codex: crlf");
  EXPECT_EQ(codex_cli_missing_message(tried, "en"),
            "The Codex command line tool was found, but its version could not be read.\n"
            "Locations tried and the reason for each:\n"
            "- /usr/bin/codex: timeout\n- /opt/codex: first line\n- /x/codex: ");
  EXPECT_TRUE(codex_cli_missing_message(tried, "zh")
                  .starts_with("已找到 Codex 命令行程序，但无法读取其版本。\n已尝试的位置与原因：\n- "
                               "/usr/bin/codex: timeout"));
}

TEST(SafeAuthIssueText, OnlyKnownTextsPass) {
  EXPECT_EQ(safe_auth_issue_text(boost::json::value("ChatGPT auth is missing an access token")),
            "ChatGPT auth is missing an access token");
  EXPECT_EQ(safe_auth_issue_text(boost::json::value("ChatGPT auth is missing an access tokem")),
            "<redacted>");
  EXPECT_EQ(safe_auth_issue_text(boost::json::value(5)), "<redacted>");
  EXPECT_EQ(safe_auth_issue_text(boost::json::value(nullptr)), "<redacted>");
}

TEST(RedactReportText, Patterns) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"GET HTTPS://api.example.com/v1?x=1 failed", "GET <redacted> failed"},
      {"ws://127.0.0.1:9/u/tok 'wss://a/b'", "<redacted> '<redacted>'"},
      {"key sk-proj_ABC-123 here", "key <redacted> here"},
      {"task-abc stays", "task-abc stays"},
      {"jwt eyJhbGci.eyJzdWIi.sig_1 end", "jwt <redacted> end"},
      {"no first part: eyJ.payload stays", "no first part: eyJ.payload stays"},
      {"Authorization: Bearer abc.def,next", "Authorization: <redacted>,next"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_report_text(c.in), c.out) << c.in;
  EXPECT_EQ(redact_report_text(std::string(5000, 'a')).size(), 4000u);
}

TEST(IsInCodexAppBin, NeedsLocalAppData) {
  unsetenv("LOCALAPPDATA");
  EXPECT_FALSE(is_in_codex_app_bin("/x/OpenAI/Codex/bin/1/codex"));
  setenv("LOCALAPPDATA", "/x", 1);
  EXPECT_TRUE(is_in_codex_app_bin("/x/OpenAI/Codex/bin/1/codex"));
  EXPECT_FALSE(is_in_codex_app_bin("/x/OpenAI/Codex/binary/codex"));
  unsetenv("LOCALAPPDATA");
}

}  // namespace
}  // namespace larkspan::codex_cli
