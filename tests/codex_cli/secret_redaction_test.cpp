// The 23 secret-redaction rules: every one compiles, and each family removes what it
// should and keeps what it should.
#include "codex/cli/secret_redaction.hpp"

#include <gtest/gtest.h>

namespace larkspan::codex_cli {
namespace {

TEST(SecretRedaction, AllRulesCompile) { EXPECT_EQ(secret_rule_count(), 23u); }

TEST(SecretRedaction, Cases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a -----BEGIN RSA PRIVATE KEY-----\nMIIB\nabcd\n-----END RSA PRIVATE KEY----- b", "a <redacted> b"},
      {"x -----BEGIN PRIVATE KEY-----\\nMIIBabcd\\nQUJD end", "x <redacted> end"},
      {"key sk-abcdefgh12345 here", "key <redacted> here"},
      {"sk_live_abcdefgh1", "<redacted>"},
      {"ghp_abcdefgh1234", "<redacted>"},
      {"https://hooks.slack.com/services/T000/B000/XXXX", "<redacted>"},
      {"AKIAABCDEFGHIJKL", "<redacted>"},
      {"lkdev_rtk_abcdef", "<redacted>"},
      {"hf_abcdefghijklmnopqrstuvwxyz", "<redacted>"},
      {"https://user:s3cret@example.com/x", "https://user:<redacted>@example.com/x"},
      {"https://0123456789abcdef0123456789abcdef@o1.ingest.sentry.io/1",
       "https://<redacted>@o1.ingest.sentry.io/1"},
      {"AccountKey=abcdefgh12;rest", "<redacted>;rest"},
      {"password=hunter22x", "<redacted>"},
      {"passwd=abcde", "passwd=abcde"},
      {R"("token": "abcd")", R"("<redacted>")"},
      {"Authorization: Basic dXNlcjpwYXNz", "<redacted>"},
      {"use Bearer abcdefghijkl0 now", "use <redacted> now"},
      {"nothing to see", "nothing to see"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(redact_secrets(input), expected) << input;
}

TEST(SecretRedaction, ShapeRulesRunBeforeAssignments) {
  // The key's shape goes first; "<redacted>" is not in the unquoted value class, so the
  // assignment rule leaves the remainder alone.
  EXPECT_EQ(redact_secrets("api_key=sk-abcdefgh12345"), "api_key=<redacted>");
}

}  // namespace
}  // namespace larkspan::codex_cli
