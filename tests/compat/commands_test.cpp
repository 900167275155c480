// The feature's commands as the user interface calls them.
#include <gtest/gtest.h>

#include "commands/command_table.hpp"
#include "compat/fake_codex.hpp"
#include "compat/feature.hpp"
#include "settings/accessors.hpp"
#include "support/mock_upstream.hpp"
#include "support/temp_home.hpp"

namespace larkspan::compat {
namespace {

using testing::MockReply;
using testing::MockUpstream;
using testing::TempHome;
using testing::write_file;

// Registers the feature's commands in a real table and calls them by name with JSON payloads, as a
// caller outside the program would. The fixture supplies the surroundings: a temporary home with
// the Codex configuration, a loopback server for downloaded data and a fake codex script on the
// search path. The tests write the configuration first, then run commands that read or change it,
// and check both replies and error texts.
constexpr std::string_view kCommandsDataset =
    R"({"dataset":"codex-compat","schemaVersion":1,"codex":{"latestStable":"0.51.0","maxProbedStable":"0.49.0"},)"
    R"("keys":[{"key":"old_key","table":"top","status":"removed","action":"remove"}],"advisories":[]})";

class CompatCommands : public ::testing::Test {
 protected:
  // Points the catalog source at the mock server before any command can run. The other datasets
  // are then requested from the mock as well.
  void SetUp() override {
    settings::ModelCatalogSourceSettings source = settings::get_model_catalog_source();
    source.mirror_url = mock.base_url() + "/models.json";
    ASSERT_TRUE(settings::set_model_catalog_source(source));
    ASSERT_TRUE(feature().register_commands(table, context));
  }
  commands::CommandOutcome call(std::string_view name, std::string_view payload = "{}") {
    return commands::invoke_and_wait(table, name, boost::json::parse(payload));
  }

  // The order of the members matters. codex takes its directory from home, so home must be
  // constructed first and is destroyed last.
  TempHome home;
  MockUpstream mock;
  // The script falls through to exit 2 after the feature lines, so the body needs its own exit 0
  // to count as a successful run.
  testing::FakeCodexOnPath codex{home.path() / "bin", "echo 'alpha beta true'; exit 0"};
  commands::CommandTable table;
  // Holds the address of table, so the two must live equally long.
  commands::FeatureContext context{.table = &table};
};

TEST_F(CompatCommands, ReportUsesTheCodexOnTheSearchPath) {
  mock.set_reply(MockReply::json(200, std::string(kCommandsDataset)));
  write_file(home.path() / ".codex" / "config.toml", "old_key = 1\n");
  auto report = call("codex_compat_report");
  ASSERT_TRUE(report.ok) << report.error_text();
  const std::string text = boost::json::serialize(report.value);
  // The fake tool reports 0.50.0, which is above the dataset's maxProbedStable of 0.49.0, so
  // installedUnverified is true. old_key is in the configuration and is listed with the action
  // remove, which makes it removable.
  EXPECT_NE(
      text.find(
          R"("installedVersion":"0.50.0","installedUnverified":true,"staleKeys":[{"key":"old_key","status":"removed","removable":true}])"),
      std::string::npos)
      << text;
  auto removed = call("codex_compat_remove_key", R"({"key":"old_key"})");
  ASSERT_TRUE(removed.ok) << removed.error_text();
  EXPECT_EQ(removed.value, boost::json::value(true));
  // model_provider is not among the dataset's keys, so the command refuses it with an error code
  // instead of answering false.
  auto own = call("codex_compat_remove_key", R"({"key":"model_provider"})");
  ASSERT_FALSE(own.ok);
  EXPECT_EQ(own.error_text(), "compat.keyNotRemovable");
}

TEST_F(CompatCommands, PreferenceCommands) {
  write_file(home.path() / ".codex" / "config.toml", "model = \"m\"\n");
  // The value is trimmed before it is saved: " dark " comes back as "dark", and the status call
  // then finds the trimmed value among the live ones.
  auto saved = call("codex_desktop_prefs_save",
                    R"({"settings":{"enabled":true,"values":{"appearanceTheme":" dark "}}})");
  ASSERT_TRUE(saved.ok) << saved.error_text();
  EXPECT_EQ(boost::json::serialize(saved.value), R"({"enabled":true,"values":{"appearanceTheme":"dark"}})");
  auto status = call("codex_desktop_prefs_status");
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(status.value.at("liveValues"), boost::json::parse(R"({"appearanceTheme":"dark"})"));
  auto flags = call("codex_feature_flags_status");
  ASSERT_TRUE(flags.ok);
  EXPECT_EQ(flags.value.at("flags"),
            boost::json::parse(R"([{"name":"alpha","stage":"beta","enabled":true}])"));
  // 999 is one below the lowest accepted value. The error text has a general first line, and the
  // reason follows on the second.
  auto policy = call("codex_runtime_policy_save",
                     R"({"settings":{"enabled":true,"values":{"model_context_window":999}}})");
  ASSERT_FALSE(policy.ok);
  EXPECT_EQ(policy.error_text(),
            "保存 Codex 任务设置失败。\n无效输入: `model_context_window` 必须在 1000 到 100000000 之间");
  // No reply was set on the mock in this test, and the command still succeeds, with an empty set
  // of flags.
  auto annotations = call("codex_feature_flags_annotations");
  ASSERT_TRUE(annotations.ok);
  EXPECT_EQ(boost::json::serialize(annotations.value), R"({"flags":{}})");
}

}  // namespace
}  // namespace larkspan::compat
