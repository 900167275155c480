// Codex's feature list: parsing its output, running the tool, the status and its cache.
#include "compat/feature_list.hpp"

#include <gtest/gtest.h>

#include "compat/fake_codex.hpp"
#include "compat/managed_saves.hpp"
#include "support/codex_cli.hpp"

namespace larkspan::compat {
namespace {

using testing::TempHome;
using testing::write_file;

// Checks how the text printed by the codex tool becomes a list of flags, and how the status
// combines that list with the values in the configuration file. The parser is tested on plain
// text; the status tests put a script or the real tool first on the search path and run it. The
// status takes a cache owned by the caller, and the number of runs shows when the tool was started
// again.
TEST(ParseFeaturesList, LineRules) {
  const std::string output =
      "Feature  Stage  Enabled\r\n"
      "web_search \t under   development\t true\r\n"
      "apply_patch stable false\n"
      "only_two true\n"
      "Upper stable true\n"
      "lower stable TRUE\n"
      "\n"
      "   dup  beta   false  \n"
      "dup beta true";
  // A line counts only with a lower-case name, a stage and a final true or false in lower case, so
  // the header, the two-word line, Upper and TRUE are dropped. A stage may have several words, and
  // the blanks between them shrink to one. Repeated names are both kept, and the last line needs
  // no line break.
  const auto flags = parse_features_list(output);
  EXPECT_EQ(record::to_compact(record::to_value(flags)),
            R"([{"name":"web_search","stage":"under development","enabled":true},)"
            R"({"name":"apply_patch","stage":"stable","enabled":false},)"
            R"({"name":"dup","stage":"beta","enabled":false},{"name":"dup","stage":"beta","enabled":true}])");
}

TEST(ParseFeaturesList, ListFailedMessage) {
  // Without error output the message ends after the path, with no empty third line.
  EXPECT_EQ(list_failed_message("/x/codex", ""), "读取 Codex 功能失败，codex 退出码不为零。\n/x/codex");
  EXPECT_EQ(list_failed_message("/x/codex", "boom"),
            "读取 Codex 功能失败，codex 退出码不为零。\n/x/codex\nboom");
}

TEST(FeatureFlagsStatus, FailingToolIsReportedInsideTheStatus) {
  TempHome home;
  testing::FakeCodexOnPath codex(home.path() / "bin", "exit 1");
  write_file(home.path() / ".codex" / "config.toml", "[features]\nweb = true\n");
  FeatureListCache cache;
  const auto status = feature_flags_status(cache);
  const std::string path = (home.path() / "bin" / "codex").string();
  // The \n in the raw strings is the JSON escape, two characters, as it appears in the compact
  // text. The failure does not hide the rest: the live value web is still read from the file.
  EXPECT_EQ(record::to_compact(status),
            R"({"flags":[],"listError":"读取 Codex 功能失败，codex 退出码不为零。\n)" + path +
                R"(","liveValues":{"web":true},"locks":{},"configPath":")" +
                (home.path() / ".codex" / "config.toml").string() + "\"}");
  feature_flags_status(cache);
  EXPECT_EQ(codex.runs(), 2u) << "a failed list is not cached";
}

TEST(FeatureFlagsStatus, ListIsReusedForAMinute) {
  TempHome home;
  testing::FakeCodexOnPath codex(home.path() / "bin",
                                 "echo 'alpha beta true'; echo 'bravo stable false'; exit 0");
  FeatureListCache cache;
  const auto first = feature_flags_status(cache);
  ASSERT_FALSE(first.list_error) << *first.list_error;
  ASSERT_EQ(first.flags.size(), 2u);
  EXPECT_EQ(first.flags[0], (CodexFeatureEntry{"alpha", "beta", true}));
  const auto second = feature_flags_status(cache);
  EXPECT_EQ(second.flags, first.flags);
  // Only "features list" calls are counted, so version queries would not disturb this number.
  EXPECT_EQ(codex.runs(), 1u);
  // A missing error is left out of the text altogether, not written as null.
  EXPECT_EQ(record::to_compact(second).find("listError"), std::string::npos);
}

TEST(FeatureFlagsStatus, PinnedCodexCliListParses) {
  const auto cli = testing::codex_cli_path();
  if (!cli)
    GTEST_SKIP() << "the pinned Codex CLI is not installed (scripts/install-codex-cli.sh build/codex-cli)";
  TempHome home;
  const auto bin = home.path() / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink(*cli, bin / "codex");
  const char* previous = std::getenv("PATH");
  // Copied into a string because the pointer from getenv may no longer be valid once setenv
  // changes the variable.
  const std::string saved = previous ? previous : "/usr/bin:/bin";
  ::setenv("PATH", (bin.string() + ":" + saved).c_str(), 1);
  write_file(home.path() / ".codex" / "config.toml", "");
  FeatureListCache cache;
  const auto status = feature_flags_status(cache);
  ASSERT_FALSE(status.list_error) << *status.list_error;
  ASSERT_FALSE(status.flags.empty());
  for (const auto& flag : status.flags) EXPECT_FALSE(flag.stage.empty()) << flag.name;

  // A managed value saved while management is on is what Codex then reports.
  const CodexFeatureEntry first = status.flags.front();
  settings::CodexFeatureFlagsSettings managed;
  managed.enabled = true;
  // Saves the opposite of what the tool reported, so a matching result below cannot come from the
  // tool's default.
  managed.values.emplace(first.name, !first.enabled);
  auto stored = save_feature_flags(managed, {});
  ASSERT_TRUE(stored) << stored.error();
  // The first cache would still answer with the list from before the save, so a new one is needed
  // to make the tool run again.
  FeatureListCache fresh_cache;
  const auto after = feature_flags_status(fresh_cache);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(after.list_error) << *after.list_error;
  EXPECT_EQ(after.live_values.at(first.name), !first.enabled);
  const auto it = std::find_if(after.flags.begin(), after.flags.end(),
                               [&](const CodexFeatureEntry& e) { return e.name == first.name; });
  // Stops the test if the flag has vanished from the list, before the iterator is dereferenced.
  ASSERT_NE(it, after.flags.end());
  EXPECT_EQ(it->enabled, !first.enabled) << first.name;
}

}  // namespace
}  // namespace larkspan::compat
