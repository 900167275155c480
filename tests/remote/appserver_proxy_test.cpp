// A remote session's app-server child takes the outbound proxy set for OpenAI traffic (its
// requests go to OpenAI), not the relay route's.
#include <gtest/gtest.h>

#include "remote/appserver.hpp"
#include "support/app_server_env.hpp"

namespace larkspan::remote::appserver {
namespace {

TEST(RemoteAppServer, TheChildTakesTheOpenAiRouteProxy) {
  const testing::OpenAiRouteProxyHome home;
  {
    const relay::CodexLocator locator = []() -> std::expected<std::filesystem::path, std::string> {
      return testing::fake_env_app_server();
    };
    auto child = spawn_app_server(locator, testing::fake_env_app_server());
    ASSERT_TRUE(child) << child.error();
    child->input = codex_cli::UniqueFd();  // the fake ends with its input
    child->process->wait();
  }
  EXPECT_EQ(home.one_start_problem(), "");
}

}  // namespace
}  // namespace larkspan::remote::appserver
