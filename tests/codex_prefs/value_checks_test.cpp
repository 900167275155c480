// The key-table value checks shared by the desktop preferences and the runtime policy.
#include <gtest/gtest.h>

#include "codex/desktop_prefs/codex_desktop_prefs.hpp"
#include "codex/runtime_policy/codex_runtime_policy.hpp"

namespace larkspan::codex_runtime_policy {
namespace {

namespace json = boost::json;

struct Case {
  const char* key;
  json::value value;
  std::string expected;  // the checked value as compact JSON, or "!" + the message
};

std::string outcome(const KeyDef& row, const json::value& value) {
  auto checked = validate_policy_value(row, value);
  if (!checked) return "!" + checked.error().display();
  return json::serialize(*checked);
}

TEST(ValueChecks, DesktopPreferenceRows) {
  std::string prefix;
  for (int i = 0; i < 43; ++i) prefix += "中";
  const Case cases[] = {
      {"appearanceTheme", " dark ", R"("dark")"},
      {"appearanceTheme", "Dark", "!appearanceTheme 不接受 Dark。\n可选值：system / light / dark"},
      {"appearanceTheme", 3, "!appearanceTheme 须填写文字。"},
      {"appearanceTheme", nullptr, "null"},
      {"codeFontSize", 24, "24"},
      {"codeFontSize", 8, "8"},
      {"codeFontSize", 25, "!`codeFontSize` 必须在 8 到 24 之间"},
      {"codeFontSize", 12.0, "12"},
      {"codeFontSize", 12.5, "!`codeFontSize` 必须是整数"},
      {"codeFontSize", "12", "!`codeFontSize` 必须是整数"},
      {"codeFontSize", json::value(std::uint64_t(18446744073709551615ULL)),
       "!`codeFontSize` 必须在 8 到 24 之间"},
      {"codeFontSize", 1e30, "!`codeFontSize` 必须在 8 到 24 之间"},
      {"useFontSmoothing", "true", "!useFontSmoothing 只接受 true 或 false。"},
      {"useFontSmoothing", false, "false"},
      {"git-branch-prefix", "feature/", R"("feature/")"},
      {"git-branch-prefix", "a b", "!git-branch-prefix 不能为空或包含空白。\n最多 128 个字符。"},
      {"git-branch-prefix", "a\u00a0b", "!git-branch-prefix 不能为空或包含空白。\n最多 128 个字符。"},
      {"git-branch-prefix", "", "!git-branch-prefix 不能为空或包含空白。\n最多 128 个字符。"},
      // Control characters that are not white space would reach config.toml inside the value.
      {"git-branch-prefix", json::value(std::string("feature/\0x", 10)),
       "!git-branch-prefix 不能包含控制字符。"},
      {"git-branch-prefix", "a\x01b", "!git-branch-prefix 不能包含控制字符。"},
      {"git-branch-prefix", "a\x7f", "!git-branch-prefix 不能包含控制字符。"},
      {"git-branch-prefix", "a\u0080b", "!git-branch-prefix 不能包含控制字符。"},
      {"git-branch-prefix", json::value(prefix),
       "!git-branch-prefix 不能为空或包含空白。\n最多 128 个字符。"},
      {"localeOverride", "zh-Hant-TW", R"("zh-Hant-TW")"},
      {"localeOverride", "en", R"("en")"},
      {"localeOverride", "yue", R"("yue")"},
      {"localeOverride", "english",
       "!localeOverride 的语言格式不正确。\n请参考 zh-CN 或 en-US。\n当前值：english"},
      {"localeOverride", "e", "!localeOverride 的语言格式不正确。\n请参考 zh-CN 或 en-US。\n当前值：e"},
      {"localeOverride", "zh_CN",
       "!localeOverride 的语言格式不正确。\n请参考 zh-CN 或 en-US。\n当前值：zh_CN"},
      {"localeOverride", "zh-", "!localeOverride 的语言格式不正确。\n请参考 zh-CN 或 en-US。\n当前值：zh-"},
  };
  for (const auto& c : cases) {
    auto row = codex_desktop_prefs::lookup_pref_key(c.key);
    ASSERT_TRUE(row) << c.key;
    EXPECT_EQ(outcome(*row, c.value), c.expected) << c.key << " " << json::serialize(c.value);
  }
}

TEST(ValueChecks, RuntimePolicyRows) {
  const Case cases[] = {
      {"model_context_window", 999, "!`model_context_window` 必须在 1000 到 100000000 之间"},
      {"model_context_window", 1000, "1000"},
      {"model_context_window", 100000000, "100000000"},
      {"approval_policy", "never", R"("never")"},
      {"model", "gpt-5.5", R"("gpt-5.5")"},
      {"memories.extract_model", " m ", R"("m")"},
  };
  for (const auto& c : cases) {
    auto row = lookup_policy_key(c.key);
    ASSERT_TRUE(row) << c.key;
    EXPECT_EQ(outcome(*row, c.value), c.expected) << c.key;
  }
}

TEST(ValueChecks, WriteTimeCheckSkipsWhatItCannotWrite) {
  using Kind = codex_desktop_prefs::CarryAction::Kind;
  EXPECT_EQ(codex_desktop_prefs::check_pref_value("nope", true).kind, Kind::Skip);
  EXPECT_EQ(codex_desktop_prefs::check_pref_value("appearanceTheme", "Dark").kind, Kind::Skip);
  EXPECT_EQ(codex_desktop_prefs::check_pref_value("appearanceTheme", nullptr).kind, Kind::Remove);
  auto set = codex_desktop_prefs::check_pref_value("appearanceTheme", " light");
  EXPECT_EQ(set.kind, Kind::Set);
  EXPECT_EQ(set.value, json::value("light"));
}

TEST(PolicyValuesFor, ListsStoredKeysThatEnablingWouldApply) {
  const std::vector<std::string> memory = {"memories.extract_model", "memories.consolidation_model"};
  RuntimePolicySettings off{false, {{"memories.extract_model", "m"}, {"memories.consolidation_model", "c"}}};
  EXPECT_TRUE(stale_policy_keys(off, memory, {}).empty());
  off.values["review_model"] = "r";
  EXPECT_EQ(stale_policy_keys(off, memory, {}), std::vector<std::string>{"review_model"});
  off.values["model"] = nullptr;
  EXPECT_EQ(stale_policy_keys(off, memory, {}), std::vector<std::string>{"review_model"});
  EXPECT_EQ(stale_policy_keys(off, memory, {{"model", "x"}}),
            (std::vector<std::string>{"model", "review_model"}));
  off.enabled = true;
  EXPECT_TRUE(stale_policy_keys(off, memory, {{"model", "x"}}).empty());
  EXPECT_TRUE(stale_policy_keys(RuntimePolicySettings{}, memory, {}).empty());
}

}  // namespace
}  // namespace larkspan::codex_runtime_policy
