// The records of auth.json: the exact bytes the program writes, the strict form
// that reads only them, the lenient form and the key survey.
#include "codex/login_cache/login_records.hpp"

#include <gtest/gtest.h>

namespace larkspan::codex_login_cache {
namespace {

TEST(LoginRecords, WrittenManagedLoginIsCompactInDeclaredOrderAndReadsBack) {
  CodexAuthJson auth{"chatgpt", {"a.b/c", "a.b/c", "", "acct"}, "2026-12-01T00:00:00Z"};
  const std::string bytes = write_codex_auth_json(auth);
  EXPECT_EQ(
      bytes,
      R"({"auth_mode":"chatgpt","OPENAI_API_KEY":null,"tokens":{"id_token":"a.b/c","access_token":"a.b/c",)"
      R"("refresh_token":"","account_id":"acct"},"last_refresh":"2026-12-01T00:00:00Z"})");
  auto strict = parse_codex_auth_json(bytes);
  ASSERT_TRUE(strict);
  EXPECT_EQ(strict->tokens.access_token, "a.b/c");
  EXPECT_EQ(strict->last_refresh, "2026-12-01T00:00:00Z");
  auto lenient = parse_local_auth_json(bytes);
  ASSERT_TRUE(lenient && lenient->tokens);
  EXPECT_FALSE(lenient->openai_api_key);
  EXPECT_EQ(lenient->tokens->refresh_token, std::string());
}

TEST(LoginRecords, StrictAndLenientReadings) {
  const std::string good =
      R"({"auth_mode":"chatgpt","OPENAI_API_KEY":null,"tokens":{"id_token":"t","access_token":"t","refresh_token":"","account_id":"a"},"last_refresh":"x"})";
  struct Case {
    std::string name;
    std::string text;
    bool strict;
    bool lenient;
  };
  const Case cases[] = {
      {"the written form", good, true, true},
      {"white space around", "  \n" + good + "\n ", true, true},
      {"a second value after it", good + " {}", false, false},
      {"an API key",
       R"({"auth_mode":"apikey","OPENAI_API_KEY":"sk-1","tokens":{"id_token":"t","access_token":"t","refresh_token":"","account_id":"a"},"last_refresh":"x"})",
       false, true},
      {"an extra top-level key", good.substr(0, good.size() - 1) + R"(,"agent_identity":{}})", false, true},
      {"tokens null", R"({"auth_mode":"chatgpt","OPENAI_API_KEY":null,"tokens":null,"last_refresh":"x"})",
       false, true},
      {"an escaped slash in a token",
       R"({"auth_mode":"chatgpt","OPENAI_API_KEY":null,"tokens":{"id_token":"a\/b","access_token":"t","refresh_token":"","account_id":"a"},"last_refresh":"x"})",
       false, true},
      {"an escaped key",
       R"({"auth\u005fmode":"chatgpt","OPENAI_API_KEY":null,"tokens":{"id_token":"t","access_token":"t","refresh_token":"","account_id":"a"},"last_refresh":"x"})",
       true, true},
      {"an escaped quote in a value",
       R"({"auth_mode":"chat\"gpt","OPENAI_API_KEY":null,"tokens":{"id_token":"t","access_token":"t","refresh_token":"","account_id":"a"},"last_refresh":"x"})",
       false, true},
      {"auth_mode twice",
       R"({"auth_mode":"chatgpt","auth_mode":"chatgpt","OPENAI_API_KEY":null,"tokens":{"id_token":"t","access_token":"t","refresh_token":"","account_id":"a"},"last_refresh":"x"})",
       false, false},
      {"a missing key", R"({"auth_mode":"chatgpt","OPENAI_API_KEY":null,"last_refresh":"x"})", false, true},
      {"auth_mode a number", R"({"auth_mode":1})", false, false},
      {"tokens a text", R"({"tokens":"t"})", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_codex_auth_json(c.text).has_value(), c.strict) << c.name;
    EXPECT_EQ(parse_local_auth_json(c.text).has_value(), c.lenient) << c.name;
  }
  auto escaped = parse_local_auth_json(cases[6].text);
  ASSERT_TRUE(escaped && escaped->tokens);
  EXPECT_EQ(escaped->tokens->id_token, "a/b");
}

TEST(LoginRecords, KeySurveyFlagsNonNullValues) {
  auto keys =
      survey_auth_json_keys(R"({"auth_mode":"chatgpt","OPENAI_API_KEY":null,"extra":1,"extra":null})");
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 3u);
  EXPECT_TRUE(keys->at("auth_mode"));
  EXPECT_FALSE(keys->at("OPENAI_API_KEY"));
  EXPECT_FALSE(keys->at("extra")) << "a repeated key keeps its last flag";
  EXPECT_FALSE(survey_auth_json_keys("[1]"));
}

}  // namespace
}  // namespace larkspan::codex_login_cache
