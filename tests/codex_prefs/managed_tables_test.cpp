// The carry of [desktop] and [features] into every written config.toml, the echoes of the
// values in force, the feature-flag checks and the policy ledger.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "codex/config_write/app_managed.hpp"
#include "codex/desktop_prefs/codex_desktop_prefs.hpp"
#include "codex/feature_flags/codex_feature_flags.hpp"
#include "codex/runtime_policy/codex_runtime_policy.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

namespace larkspan {
namespace {

namespace cw = codex_config_write;
namespace ff = codex_feature_flags;
namespace rp = codex_runtime_policy;
namespace json = boost::json;
namespace fs = std::filesystem;
using testing::read_file;
using testing::TempHome;
using testing::write_file;

cw::CarryCheck desktop_check() {
  return [](const std::string& key, const json::value& value) {
    return codex_desktop_prefs::check_pref_value(key, value);
  };
}

TEST(CarryTable, DesktopValuesAreCheckedAndTheUsersTableSurvives) {
  const std::string live = "[desktop]\ncodexOwn = 1 # kept\nappearanceTheme = \"light\"\n";
  std::map<std::string, json::value> values = {
      {"appearanceTheme", " dark "}, {"codeFontSize", 25}, {"unknownKey", true}, {"sansFontSize", nullptr}};
  testing::LogCapture log;
  auto carried = cw::carry_table("desktop", "model = \"m\"\n", live, &values, desktop_check());
  ASSERT_TRUE(carried) << carried.error().display();
  EXPECT_EQ(*carried, "model = \"m\"\n\n[desktop]\ncodexOwn = 1 # kept\nappearanceTheme = \"dark\"\n");
  EXPECT_TRUE(log.contains("跳过未知的 Codex 桌面端偏好键 `unknownKey`"));
  EXPECT_TRUE(log.contains("跳过非法的 Codex 桌面端偏好值: `codeFontSize` 必须在 8 到 24 之间"));

  // An inline table stays inline and takes the values inside it.
  auto inline_carried =
      cw::carry_table("desktop", "", "desktop = { codexOwn = 1 }\n", &values, desktop_check());
  ASSERT_TRUE(inline_carried);
  EXPECT_EQ(*inline_carried, "desktop = { codexOwn = 1, appearanceTheme = \"dark\" }\n");

  // A removal takes the key out; the text being written must parse.
  std::map<std::string, json::value> removal = {{"appearanceTheme", nullptr}};
  auto removed = cw::carry_table("desktop", "", live, &removal, desktop_check());
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->find("appearanceTheme"), std::string::npos);
  auto broken = cw::carry_table("desktop", "a = [", live, &removal, desktop_check());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().display().starts_with("解析待写入的 config.toml 失败: "))
      << broken.error().display();
  // A live text that does not parse is passed over; the values still apply.
  auto unparsable_live = cw::carry_table("desktop", "", "x = [", &values, desktop_check());
  ASSERT_TRUE(unparsable_live);
  EXPECT_EQ(*unparsable_live, "[desktop]\nappearanceTheme = \"dark\"\n");
}

TEST(FeatureFlags, NamesValuesAndLocks) {
  EXPECT_TRUE(ff::is_valid_flag_name(std::string(64, 'a')));
  EXPECT_TRUE(ff::is_valid_flag_name("9_x"));
  for (const std::string& bad :
       {std::string(65, 'a'), std::string(), std::string("a-b"), std::string("a.b"), std::string("Abc")})
    EXPECT_FALSE(ff::is_valid_flag_name(bad)) << bad;

  const ff::PolicyLocks locks = {{"locked_on", true}};
  using Kind = ff::FlagValueCheck::Kind;
  EXPECT_EQ(ff::check_flag_value("locked_on", true, locks).kind, Kind::UseValue);
  EXPECT_EQ(ff::check_flag_value("locked_on", false, locks).kind, Kind::SkipValue);
  EXPECT_EQ(ff::check_flag_value("locked_on", nullptr, locks).kind, Kind::UseValue);
  auto number = ff::check_flag_value("x", 1, locks);
  EXPECT_EQ(number.kind, Kind::InvalidValue);
  EXPECT_EQ(number.message, "功能 x 只接受 true 或 false。");

  using Action = ff::ConfigFlagAction::Kind;
  EXPECT_EQ(ff::config_value_for_flag("locked_on", false, locks).kind, Action::Remove);
  EXPECT_EQ(ff::config_value_for_flag("free", false, locks).kind, Action::Set);
  EXPECT_EQ(ff::config_value_for_flag("Bad", false, locks).kind, Action::Skip);
  EXPECT_EQ(ff::config_value_for_flag("free", "yes", locks).kind, Action::Skip);

  settings::CodexFeatureFlagsSettings given;
  given.enabled = true;
  given.values = {{" dup", true}, {"dup", false}, {"dup ", true}, {"locked_on", false}, {"Upper", true}};
  auto sanitized = ff::sanitized_flags(given, locks);
  ASSERT_TRUE(sanitized);
  EXPECT_EQ(json::serialize(json::value_from(sanitized->values)), R"({"dup":true,"locked_on":null})");
  given.values = {{"x", 1}};
  auto refused = ff::sanitized_flags(given, locks);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "无效输入: 功能 x 只接受 true 或 false。");
}

TEST(FeatureFlags, LocksComeFromTheRequirementsFile) {
  TempHome home;
  const auto requirements = home.path() / "req.toml";
  write_file(requirements, "[features]\nlocked = false\nBad = true\nnum = 1\n");
  EXPECT_EQ(ff::read_policy_locks_from({requirements.string(), (home.path() / "missing.toml").string()}),
            (ff::PolicyLocks{{"locked", false}}));
  write_file(home.path() / "later.toml", "features = { locked = true }\n");
  EXPECT_EQ(ff::read_policy_locks_from({requirements.string(), (home.path() / "later.toml").string()}),
            (ff::PolicyLocks{{"locked", true}}));
  ::unsetenv("ProgramData");
  EXPECT_TRUE(ff::read_policy_locks().empty());
}

TEST(Echoes, ValuesInForceOfTheThreeGroups) {
  TempHome home;
  const auto config = home.path() / ".codex" / "config.toml";
  EXPECT_TRUE(codex_desktop_prefs::read_current_prefs().live_values.empty());
  write_file(config,
             "model = \"gpt-5.5\"\napproval_policy = \"on-request\"\nmodel_context_window = 1.5\n"
             "features = { web = true, n = 1 }\n[memories]\nextract_model = \"x\"\n"
             "[desktop]\nzzz = 1\nsansFontSize = 12\nappearanceTheme = \"dark\"\n");
  auto prefs = codex_desktop_prefs::read_current_prefs();
  EXPECT_EQ(record::to_compact(prefs),
            R"({"liveValues":{"appearanceTheme":"dark","sansFontSize":12},"configPath":")" + config.string() +
                "\"}");
  EXPECT_EQ(json::serialize(json::value_from(rp::read_current_policy())),
            R"({"approval_policy":"on-request","memories.extract_model":"x","model":"gpt-5.5"})");
  EXPECT_EQ(ff::read_current_features(), (std::map<std::string, bool>{{"web", true}}));
  write_file(config, "features = \"x\"\n");
  EXPECT_TRUE(ff::read_current_features().empty());
}

rp::PolicyChange change(std::string key, json::value before, json::value after) {
  return {std::move(key), std::move(before), std::move(after)};
}

TEST(PolicyLedger, KeepsTheValueBeforeTheFirstChange) {
  TempHome home;
  const fs::path dir = home.data_dir();
  const fs::path file = dir / rp::kLedgerFileName;
  rp::record_policy_ledger(dir, {change("model", "a", "a")});
  EXPECT_FALSE(fs::exists(file)) << "an unchanged value adds nothing";
  rp::record_policy_ledger(dir, {change("model", "a", "b")});
  rp::record_policy_ledger(dir, {change("model", "b", "c")});
  EXPECT_EQ(read_file(file), "{\n  \"model\": {\n    \"written\": \"c\",\n    \"original\": \"a\"\n  }\n}");
  rp::record_policy_ledger(dir, {change("model", "x", "d")});
  EXPECT_EQ(rp::load_policy_ledger(dir).at("model"), (rp::PolicyLedgerEntry{"d", "x"}));
  rp::record_policy_ledger(dir, {change("desktop.codeFontSize", nullptr, 14)});
  EXPECT_EQ(rp::load_policy_ledger(dir).at("desktop.codeFontSize"), (rp::PolicyLedgerEntry{14, nullptr}));
  write_file(file, "not json");
  EXPECT_TRUE(rp::load_policy_ledger(dir).empty());
}

TEST(PolicyLedger, ParallelRecordersLoseNothing) {
  TempHome home;
  const fs::path dir = home.data_dir();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i)
        rp::record_policy_ledger(dir, {change(fmt::format("k{}_{}", t, i), nullptr, i)});
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(rp::load_policy_ledger(dir).size(), 80u);
}

}  // namespace
}  // namespace larkspan
