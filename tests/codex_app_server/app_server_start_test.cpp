// Every start of a Codex app-server child: "app-server --stdio" with the overrides and the
// environment entries, then the outbound proxy step; a start without that step, or whose step
// fails, starts nothing.
#include "codex/app_server/app_server_start.hpp"

#include <gtest/gtest.h>

#include "support/app_server_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::codex_app_server {
namespace {

TEST(AppServerStart, EveryStartTakesTheProxyStepOrStartsNothing) {
  testing::TempHome home;
  testing::AppServerEnvRecord record(home.path());
  AppServerLaunch launch{
      testing::fake_env_app_server(), {{"features.plugins", false}}, {{"CODEX_HOME", "/x"}}, {}};

  auto without_step = spawn_app_server(launch);
  ASSERT_FALSE(without_step);
  EXPECT_EQ(without_step.error().kind, StartFailure::Kind::Environment);

  launch.egress_env = [](codex_cli::EnvList&) -> AppResult<void> {
    return fail(AppError::msg("代理地址格式不正确。"));
  };
  auto refused = spawn_app_server(launch);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StartFailure::Kind::Environment);
  EXPECT_EQ(refused.error().text, "代理地址格式不正确。");
  EXPECT_TRUE(record.starts().empty()) << "nothing started";

  launch.egress_env = [](codex_cli::EnvList& env) -> AppResult<void> {
    env.emplace_back("HTTPS_PROXY", "http://127.0.0.1:1");
    return {};
  };
  {
    auto child = spawn_app_server(launch);
    ASSERT_TRUE(child) << child.error().text;
    { auto input = child->take_stdin(); }  // the fake ends with its input
    child->wait();
  }
  const auto starts = record.starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].at("CODEX_HOME"), "/x");
  EXPECT_EQ(starts[0].at("HTTPS_PROXY"), "http://127.0.0.1:1");

  launch.program = "/nonexistent/codex";
  auto missing = spawn_app_server(launch);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, StartFailure::Kind::Spawn);
}

}  // namespace
}  // namespace larkspan::codex_app_server
