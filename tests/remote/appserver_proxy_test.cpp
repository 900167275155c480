// A remote session's app-server child takes the outbound proxy set for OpenAI traffic (its
// requests go to OpenAI), not the relay route's.
#include <gtest/gtest.h>

#include "remote/appserver.hpp"
#include "settings/store.hpp"
#include "support/app_server_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::remote::appserver {
namespace {

TEST(RemoteAppServer, TheChildTakesTheOpenAiRouteProxy) {
  testing::TempHome home;
  settings::testing::reset_settings_store();
  testing::AppServerEnvRecord record(home.path());
  testing::set_openai_route_proxy("http://127.0.0.1:9");
  {
    const relay::CodexLocator locator = []() -> std::expected<std::filesystem::path, std::string> {
      return testing::fake_env_app_server();
    };
    auto child = spawn_app_server(locator, testing::fake_env_app_server());
    ASSERT_TRUE(child) << child.error();
    child->input = codex_cli::UniqueFd();  // the fake ends with its input
    child->process->wait();
  }
  const auto starts = record.starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(testing::openai_proxy_env_problem(starts[0], "http://127.0.0.1:9"), "");
  settings::testing::reset_settings_store();
}

}  // namespace
}  // namespace larkspan::remote::appserver
