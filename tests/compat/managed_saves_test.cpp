// The three saves that rewrite config.toml: checks, storage, the write and the roll-back.
#include "compat/managed_saves.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "codex/feature_flags/codex_feature_flags.hpp"
#include "codex/runtime_policy/codex_runtime_policy.hpp"
#include "settings/accessors.hpp"
#include "settings/store.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

namespace larkspan::compat {
namespace {

namespace json = boost::json;
using testing::read_file;
using testing::TempHome;
using testing::write_file;

// Fills a settings record of whichever type the caller names; the type only needs an `enabled`
// flag and a `values` map. The three saves take three different record types of this shape, so one
// helper serves them all. The map arrives by value and is moved in, so a braced list at the call
// becomes the record's own map.
template <typename T>
T record_of(bool enabled, std::map<std::string, json::value> values) {
  T r;
  r.enabled = enabled;
  r.values = std::move(values);
  return r;
}

// gtest builds a new fixture for each test, so each one has its own home folder, and the reset in
// SetUp makes the store read its file from that home.
class ManagedSaves : public ::testing::Test {
 protected:
  // The settings store is process-wide and keeps the file of the home it first read.
  void SetUp() override { settings::testing::reset_settings_store(); }
  // The environment belongs to the whole process. A `ProgramData` left set would carry one test's
  // requirements.toml into the next, and StatusWithoutRequirements expects to find none.
  void TearDown() override {
    ::unsetenv("ProgramData");
    // gtest calls TearDown before it destroys the fixture, so the store is dropped while `home` is
    // still a live member.
    settings::testing::reset_settings_store();
  }
  TempHome home;
  // Must stay below `home`: members are initialised in the order they are declared, and this
  // initialiser calls home.path().
  std::filesystem::path config = home.path() / ".codex" / "config.toml";
};

TEST_F(ManagedSaves, DesktopPreferences) {
  write_file(config, "model = \"m\"\n");
  // The blanks around " dark " are part of the case. The returned record and the file both hold
  // "dark", so the value is trimmed before it is stored and written.
  auto saved = save_desktop_prefs(
      record_of<settings::CodexDesktopPrefsSettings>(true, {{"appearanceTheme", " dark "}}), {});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(json::serialize(json::value_from(saved->values)), R"({"appearanceTheme":"dark"})");
  EXPECT_NE(read_file(config).find("[desktop]\nappearanceTheme = \"dark\"\n"), std::string::npos)
      << read_file(config);

  // Taken after the good save. The two refused saves that follow must leave the file byte for byte
  // as it is here.
  const std::string before = read_file(config);
  // Differs from an accepted value only in its capital letter: blanks are forgiven, case is not.
  auto dark = save_desktop_prefs(
      record_of<settings::CodexDesktopPrefsSettings>(true, {{"appearanceTheme", "Dark"}}), {});
  ASSERT_FALSE(dark);
  EXPECT_EQ(
      dark.error(),
      "保存 Codex 桌面端偏好失败。\n无效输入: appearanceTheme 不接受 Dark。\n可选值：system / light / dark");
  // 25 is one past the upper bound of 24, the nearest value that has to be refused.
  auto big =
      save_desktop_prefs(record_of<settings::CodexDesktopPrefsSettings>(true, {{"codeFontSize", 25}}), {});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "保存 Codex 桌面端偏好失败。\n无效输入: `codeFontSize` 必须在 8 到 24 之间");
  EXPECT_EQ(read_file(config), before);
  // The store is checked as well as the file: a value that fails its check changes neither, and
  // the record of the first save is still current.
  EXPECT_EQ(settings::get_codex_desktop_prefs(), *saved);

  // Enabled without config.toml: refused, and the old record comes back.
  std::filesystem::remove(config);
  // "light" passes the value check, so this failure comes from the write. That is why the text
  // opens with the write's own heading and not with the one seen for `Dark` and 25.
  auto missing = save_desktop_prefs(
      record_of<settings::CodexDesktopPrefsSettings>(true, {{"appearanceTheme", "light"}}), {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("写入 Codex 设置失败，设置未保存。\nCodex 尚未生成设置文件："))
      << missing.error();
  EXPECT_EQ(settings::get_codex_desktop_prefs(), *saved);
  // Disabled: stored, config.toml untouched (here: still absent).
  ASSERT_TRUE(save_desktop_prefs(
      record_of<settings::CodexDesktopPrefsSettings>(false, {{"appearanceTheme", "light"}}), {}));
  EXPECT_FALSE(std::filesystem::exists(config));
}

TEST_F(ManagedSaves, RuntimePolicy) {
  // The policy file lists two approval values. The record saved below asks for a third one,
  // `never`.
  write_file(home.path() / "pd" / "OpenAI" / "Codex" / "requirements.toml",
             "allowed_approval_policies = [\"on-request\", \"untrusted\"]\n");
  ::setenv("ProgramData", (home.path() / "pd").c_str(), 1);
  write_file(config, "model = \"gpt-5.5\"\napproval_policy = \"on-request\"\n");
  testing::LogCapture log;
  // Three entries take three ways. `never` is not in the allowed list, so its key stays with a
  // null value; `memories.extract_model` is kept as given; `bogus` is no known key and is left out
  // of the record. None of this makes the save fail: each dropped entry is only logged.
  auto saved = save_runtime_policy(
      record_of<settings::CodexRuntimePolicySettings>(
          true, {{"approval_policy", "never"}, {"memories.extract_model", "x"}, {"bogus", 1}}),
      {});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(json::serialize(json::value_from(saved->values)),
            R"({"approval_policy":null,"memories.extract_model":"x"})");
  EXPECT_TRUE(
      log.contains("丢弃被企业策略禁止的 Codex 运行策略值: `approval_policy` = `never` "
                   "被企业策略（requirements.toml）禁止，允许：on-request / untrusted"));
  EXPECT_TRUE(log.contains("丢弃不支持的 Codex 运行策略键 `bogus`"));
  // The null also clears the live line: `approval_policy = "on-request"` goes from the file
  // although the policy would allow that value. The dotted key becomes a table, so
  // `memories.extract_model` is written as `extract_model` under `[memories]`, and the unrelated
  // `model` line stays.
  EXPECT_EQ(read_file(config), "model = \"gpt-5.5\"\n\n[memories]\nextract_model = \"x\"\n");

  // The status reads the file back the other way round: the `[memories]` table shows up again as
  // the dotted key. `approval_policy` is missing from the live values because the save above
  // removed it, but its allowed list is still reported along with the file it came from.
  const auto status = record::to_compact(codex_runtime_policy::policy_status());
  EXPECT_EQ(
      status,
      R"({"liveValues":{"memories.extract_model":"x","model":"gpt-5.5"},"constraints":{"allowed":{"approval_policy":["on-request","untrusted"]},"sources":[")" +
          (home.path() / "pd" / "OpenAI" / "Codex" / "requirements.toml").string() + R"("]},"configPath":")" +
          config.string() + "\"}");

  // 999 is one below the lower bound of 1000.
  auto small = save_runtime_policy(
      record_of<settings::CodexRuntimePolicySettings>(true, {{"model_context_window", 999}}), {});
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error(),
            "保存 Codex 任务设置失败。\n无效输入: `model_context_window` 必须在 1000 到 100000000 之间");

  std::filesystem::remove(config);
  auto missing =
      save_runtime_policy(record_of<settings::CodexRuntimePolicySettings>(true, {{"model", "a"}}), {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("写入 Codex 设置失败，设置未保存。\nCodex 还没有生成配置文件"))
      << missing.error();
  // Two saves have failed since `saved` was stored, one at the value check and one at the write,
  // and the store still holds that record.
  EXPECT_EQ(settings::get_codex_runtime_policy(), *saved);
  EXPECT_TRUE(
      save_runtime_policy(record_of<settings::CodexRuntimePolicySettings>(false, {{"model", "a"}}), {}));
}

TEST_F(ManagedSaves, RuntimePolicyForTheCurrentProvider) {
  write_file(config, "model = \"m\"\n");
  // Compared at the end of the failed save to show that the stored record was not replaced.
  const auto before = settings::get_app_settings().codex_runtime_policy;
  auto unreadable =
      save_runtime_policy(record_of<settings::CodexRuntimePolicySettings>(true, {{"model", "a"}}), {},
                          []() -> AppResult<std::optional<codex_config_write::RuntimeProvider>> {
                            // The callback's error reaches the caller word for word, without the
                            // heading that the save puts before its own errors. It also stops the
                            // save before the store or the file is touched, as the next checks
                            // show.
                            return fail(AppError::msg("读取当前连接失败: disk I/O error"));
                          });
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "读取当前连接失败: disk I/O error");
  EXPECT_EQ(settings::get_app_settings().codex_runtime_policy, before);
  EXPECT_EQ(read_file(config), "model = \"m\"\n");

  // An Anthropic provider behind the same takeover route: the live "disabled" becomes the program's own.
  write_file(config, "model_provider = \"p\"\nweb_search = \"disabled\"\n");
  // Set inside the callback, so the test can tell that the save really asked for the provider and
  // did not succeed without it.
  bool asked = false;
  auto saved =
      save_runtime_policy(record_of<settings::CodexRuntimePolicySettings>(true, {{"model", "a"}}), {},
                          [&]() -> AppResult<std::optional<codex_config_write::RuntimeProvider>> {
                            asked = true;
                            codex_config_write::RuntimeProvider provider;
                            provider.config = "model_provider = \"p\"\n";
                            provider.dialect = codex_config_write::ProviderDialect::AnthropicMessages;
                            return std::optional(provider);
                          });
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(asked);
  EXPECT_NE(read_file(config).find("model = \"a\""), std::string::npos) << read_file(config);
}

TEST_F(ManagedSaves, StatusWithoutRequirements) {
  write_file(config, "model = \"gpt-5.5\"\napproval_policy = \"on-request\"\n");
  // Without a requirements file, `allowed` and `sources` are still present, as an empty object and
  // an empty array, so a reader of the status need not handle missing keys.
  EXPECT_EQ(
      record::to_compact(codex_runtime_policy::policy_status()),
      R"({"liveValues":{"approval_policy":"on-request","model":"gpt-5.5"},"constraints":{"allowed":{},"sources":[]},"configPath":")" +
          config.string() + "\"}");
}

TEST_F(ManagedSaves, FeatureFlags) {
  write_file(home.path() / "pd" / "OpenAI" / "Codex" / "requirements.toml", "[features]\nlocked = true\n");
  ::setenv("ProgramData", (home.path() / "pd").c_str(), 1);
  write_file(config, "[features]\nlocked = false\nmine = true\n");
  // The number 1 is not taken as true; a flag has to be a JSON boolean.
  auto number = save_feature_flags(record_of<settings::CodexFeatureFlagsSettings>(true, {{"x", 1}}), {});
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error(), "保存 Codex 功能开关失败。\n无效输入: 功能 x 只接受 true 或 false。");
  // Nothing had been saved before, so the field must still be unset. An empty record here would
  // mean that the refused save had left a trace.
  EXPECT_EQ(settings::get_app_settings().codex_feature_flags, std::nullopt);

  // The lock demands true and the record asks for false, so `locked` is stored as null, while
  // `web` has no lock and keeps its value.
  auto saved = save_feature_flags(
      record_of<settings::CodexFeatureFlagsSettings>(true, {{"locked", false}, {"web", true}}), {});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(json::serialize(json::value_from(saved->values)), R"({"locked":null,"web":true})");
  // The contradicting `locked = false` is gone from the file. `mine` is not named in the record
  // and survives, so a save edits single entries and does not rewrite the table.
  EXPECT_EQ(read_file(config), "[features]\nmine = true\nweb = true\n");

  // Management off: only entries that contradict a lock go.
  write_file(config, "[features]\nlocked = false\nweb = true\n");
  // With management off the record's values are not applied: `web` stays true in the file although
  // the record says false. Only `locked = false` is removed, because it contradicts the lock, and
  // the record's own `locked = true` is not written in its place.
  ASSERT_TRUE(save_feature_flags(
      record_of<settings::CodexFeatureFlagsSettings>(false, {{"locked", true}, {"web", false}}), {}));
  EXPECT_EQ(read_file(config), "[features]\nweb = true\n");
}

}  // namespace
}  // namespace larkspan::compat
