/*
 * Tests switching a skill on or off through a fake codex executable, along with the helpers that
 * build the isolation overrides and word the model errors. The fixture puts the fake first on PATH
 * and has it log its arguments, so tests can see how it was launched. Failures are compared by
 * their message keys.
 */
#include "skills/scan_runtime.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "commands/command_table.hpp"
#include "skills/feature.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::skills::scan {
namespace {

namespace fs = std::filesystem;

class SetEnabledTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto bin = home.path() / "bin";
    fs::create_directories(bin);
    // The copy must be named codex and be executable, as it is looked up through PATH.
    fs::copy_file(LK_FAKE_CODEX_SCAN, bin / "codex");
    fs::permissions(bin / "codex", fs::perms::owner_all);
    path.emplace("PATH", bin.string() + ":/usr/bin:/bin");
    context.table = &table;
    ASSERT_TRUE(feature().register_commands(table, context));
  }
  commands::CommandOutcome call(std::string_view payload) {
    return commands::invoke_and_wait(table, "skills_scan_set_enabled",
                                     commands::Payload(boost::json::parse(payload)));
  }

  // Declared first because the guards below build their values from its path.
  testing::TempHome home;
  testing::ScopedEnv codex_home{"CODEX_HOME", (home.path() / "codex").string()};
  testing::ScopedEnv args_log{"FAKE_CODEX_ARGS", (home.path() / "args.log").string()};
  // Optional because the value needs the bin folder made in SetUp, and because a test can replace
  // it midway.
  std::optional<testing::ScopedEnv> path;
  commands::CommandTable table;
  commands::FeatureContext context;
};

TEST_F(SetEnabledTest, SwitchesThroughAnIsolatedAppServer) {
  auto outcome = call(R"({"name":" demo ","enabled":false})");
  ASSERT_TRUE(outcome.ok) << outcome.error_text();
  // The answer is the skill's resulting state, so false here means success.
  EXPECT_EQ(outcome.value, boost::json::value(false));
  const std::string args = testing::read_file(home.path() / "args.log");
  EXPECT_NE(args.find("analytics.enabled=false"), std::string::npos) << args;
  EXPECT_NE(args.find("features.remote_control=false"), std::string::npos) << args;
  EXPECT_EQ(args.find("model_provider"), std::string::npos) << args;
  EXPECT_TRUE(call(R"({"path":"/abs/skill/SKILL.md","enabled":true})").value.as_bool());
}

TEST_F(SetEnabledTest, SelectorProtocolAndBusy) {
  // A selector is exactly one of a name or an absolute path, and a blank name counts as none.
  for (std::string_view payload :
       {R"({"enabled":true})", R"({"name":"a","path":"/b","enabled":true})",
        R"({"path":"relative/SKILL.md","enabled":true})", R"({"name":"  ","enabled":true})"}) {
    auto outcome = call(payload);
    EXPECT_FALSE(outcome.ok) << payload;
    EXPECT_EQ(outcome.error_text(), "doctor.skills.errors.selector") << payload;
  }
  EXPECT_EQ(call(R"({"name":"proto","enabled":true})").error_text(), "doctor.skills.errors.protocol");
  {
    // The lock is not reentrant: a second try fails even on the same thread. It is released at the
    // end of this block, after which the same call succeeds.
    auto held = try_scan_lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE(try_scan_lock());
    EXPECT_EQ(call(R"({"name":"a","enabled":true})").error_text(), "doctor.skills.errors.busy");
  }
  EXPECT_TRUE(call(R"({"name":"a","enabled":true})").ok);
  // With no codex to be found on PATH, the runtime cannot start.
  path.emplace("PATH", "/nonexistent");
  EXPECT_EQ(call(R"({"name":"a","enabled":true})").error_text(), "doctor.skills.errors.runtime");
}

TEST(ScanRuntime, OverridesAndModelErrors) {
  // "files.local" and the empty name get no override: a dot inside the name would split the dotted
  // key.
  auto overrides = isolation_overrides({"github", "my-server_2", "files.local", ""});
  std::vector<std::string> keys;
  for (const auto& o : overrides) keys.push_back(o.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"analytics.enabled", "notify", "features.hooks",
                                            "features.remote_control", "mcp_servers.github.enabled",
                                            "mcp_servers.my-server_2.enabled"}));
  // Only a trailing http or https address is cut off; the ftp one below stays in the detail.
  EXPECT_EQ(model_error("Rate limit reached, url: https://x.example/v1"),
            "doctor.skills.errors.modelDetail\nRate limit reached");
  EXPECT_EQ(model_error("bad, url: ftp://x"), "doctor.skills.errors.modelDetail\nbad, url: ftp://x");
  EXPECT_EQ(model_error("   \n"), "doctor.skills.errors.model");
  EXPECT_EQ(model_error(std::nullopt), "doctor.skills.errors.model");
  // 500 characters fit whole; the 501st is replaced by an ellipsis.
  EXPECT_EQ(model_error(std::string(500, 'x')), "doctor.skills.errors.modelDetail\n" + std::string(500, 'x'));
  EXPECT_EQ(model_error(std::string(501, 'x')),
            "doctor.skills.errors.modelDetail\n" + std::string(500, 'x') + "\u2026");
}

}  // namespace
}  // namespace larkspan::skills::scan
