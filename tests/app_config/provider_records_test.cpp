#include <gtest/gtest.h>

#include "settings/app_config/app_type.hpp"
#include "settings/app_config/provider.hpp"
#include "support/record_cases.hpp"

namespace larkspan::app_config {
namespace {

using testing::run_record_cases;

TEST(ProviderRecords, ProviderTable) {
  run_record_cases<Provider>({
      {"minimal", R"({"id":"p","name":"P","settingsConfig":{"config":"x"}})",
       R"({"id":"p","name":"P","settingsConfig":{"config":"x"},"inFailoverQueue":false})", ""},
      {"keys in declaration order",
       R"({"inFailoverQueue":true,"icon":"i","notes":"n","sortIndex":3,"createdAt":-5,"category":"official","websiteUrl":"w","settingsConfig":null,"name":"N","id":"codex-official","meta":{}})",
       R"({"id":"codex-official","name":"N","settingsConfig":null,"websiteUrl":"w","category":"official","createdAt":-5,"sortIndex":3,"notes":"n","meta":{},"icon":"i","inFailoverQueue":true})",
       ""},
      {"unknown key dropped", R"({"id":"p","name":"P","settingsConfig":1,"extra":[1,{"a":2}]})",
       R"({"id":"p","name":"P","settingsConfig":1,"inFailoverQueue":false})", ""},
      {"missing name", R"({"id":"p","settingsConfig":{}})", "", "missing field `name` at line 1 column 30"},
      {"missing settingsConfig", R"({"id":"p","name":"P"})", "",
       "missing field `settingsConfig` at line 1 column 21"},
      {"duplicate id", R"({"id":"p","id":"p","name":"P","settingsConfig":{}})", "",
       "duplicate field `id` at line 1 column 14"},
      {"failover null", R"({"id":"p","name":"P","settingsConfig":{},"inFailoverQueue":null})", "",
       "invalid type: null, expected a boolean at line 1 column 63"},
      {"array form without failover flag", R"(["p","P",{},null,null,null,null,null,null,null,null])",
       R"({"id":"p","name":"P","settingsConfig":{},"inFailoverQueue":false})", ""},
      {"array form too short", R"(["p","P",{}])", "",
       "invalid length 3, expected struct Provider with 12 elements at line 1 column 12"},
      {"not an object", R"("p")", "",
       "invalid type: string \"p\", expected struct Provider at line 1 column 3"},
  });
}

TEST(ProviderRecords, ProviderMetaTable) {
  run_record_cases<ProviderMeta>({
      {"empty", "{}", "{}", ""},
      {"usage script snake case", R"({"usage_script":{"enabled":true,"language":"js","code":"c"}})",
       R"({"usage_script":{"enabled":true,"language":"js","code":"c"}})", ""},
      {"usage script camel case ignored", R"({"usageScript":{"enabled":true}})", "{}", ""},
      {"cost multiplier text", R"({"costMultiplier":"1.5"})", R"({"costMultiplier":"1.5"})", ""},
      {"cost multiplier number", R"({"costMultiplier":1.5})", "",
       "invalid type: floating point `1.5`, expected a string at line 1 column 21"},
      {"max tokens negative", R"({"maxOutputTokens":-1})", "",
       "invalid value: integer `-1`, expected u64 at line 1 column 21"},
      {"max tokens fraction", R"({"maxOutputTokens":4096.0})", "",
       "invalid type: floating point `4096.0`, expected u64 at line 1 column 25"},
      {"max tokens", R"({"maxOutputTokens":4096})", R"({"maxOutputTokens":4096})", ""},
      {"duplicate apiFormat", R"({"apiFormat":"a","apiFormat":"b"})", "",
       "duplicate field `apiFormat` at line 1 column 28"},
      {"usage script without code", R"({"usage_script":{"enabled":true,"language":"js"}})", "",
       "missing field `code` at line 1 column 48"},
      {"empty auth binding", R"({"authBinding":{}})", R"({"authBinding":{"source":"provider_config"}})", ""},
      {"managed account", R"({"authBinding":{"source":"managed_account","accountId":"a"}})",
       R"({"authBinding":{"source":"managed_account","accountId":"a"}})", ""},
      {"unknown auth source", R"({"authBinding":{"source":"other"}})", "",
       "unknown variant `other`, expected `provider_config` or `managed_account` at line 1 column 32"},
      {"empty overrides", R"({"localProxyRequestOverrides":{"headers":{}}})",
       R"({"localProxyRequestOverrides":{}})", ""},
      {"overrides headers null", R"({"localProxyRequestOverrides":{"headers":null}})", "",
       "invalid type: null, expected a map at line 1 column 45"},
      {"overrides body null", R"({"localProxyRequestOverrides":{"body":null,"headers":{"x":"1","x":"2"}}})",
       R"({"localProxyRequestOverrides":{"headers":{"x":"2"}}})", ""},
      {"reasoning", R"({"codexChatReasoning":{"outputFormat":"o","supportsThinking":true}})",
       R"({"codexChatReasoning":{"supportsThinking":true,"outputFormat":"o"}})", ""},
      {"trailing text", R"({} x)", "", "trailing characters at line 1 column 4"},
  });
}

TEST(ProviderRecords, ProviderManagerKeepsOrderAndLaterDuplicate) {
  run_record_cases<ProviderManager>({
      {"order and repeat",
       R"({"providers":{"b":{"id":"b","name":"B","settingsConfig":1},"a":{"id":"a","name":"A","settingsConfig":2},"b":{"id":"b2","name":"B2","settingsConfig":3}},"current":"zz"})",
       R"({"providers":{"b":{"id":"b2","name":"B2","settingsConfig":3,"inFailoverQueue":false},"a":{"id":"a","name":"A","settingsConfig":2,"inFailoverQueue":false}},"current":"zz"})",
       ""},
      {"missing current", R"({"providers":{}})", "", "missing field `current` at line 1 column 16"},
  });
}

TEST(ProviderRecords, MetaTextRoundTrip) {
  ProviderMeta meta;
  meta.api_format = "openai_chat";
  meta.max_output_tokens = 8;
  const auto text = meta_to_text(meta);
  EXPECT_EQ(text, R"({"apiFormat":"openai_chat","maxOutputTokens":8})");
  auto back = meta_from_text(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, meta);
}

TEST(AppTypeParse, AcceptsOnlyCodex) {
  struct Row {
    std::string input;
    bool ok;
    std::string shown;
  };
  const std::vector<Row> rows = {
      {" Codex ", true, ""},
      {"CODEX", true, ""},
      {"codex\n", true, ""},
      {"claude", false, "claude"},
      {" Gemini ", false, "gemini"},
      {"   ", false, ""},
      {"", false, ""},
      {"\u00A0ÉCOLE Ω Д\u3000", false, "école ω д"},
  };
  for (const auto& r : rows) {
    auto parsed = AppType::parse(r.input);
    EXPECT_EQ(parsed.has_value(), r.ok) << r.input;
    if (r.ok) {
      EXPECT_EQ(parsed->as_str(), "codex");
      continue;
    }
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().code, "unsupported_app");
    EXPECT_EQ(parsed.error().message, "应用标识不支持：" + r.shown + "\n可用标识：codex");
    EXPECT_EQ(parsed.error().en, "Unsupported app id: '" + r.shown + "'. Allowed: codex.");
  }
}

}  // namespace
}  // namespace larkspan::app_config
