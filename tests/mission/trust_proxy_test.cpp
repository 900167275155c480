// The hook-trust check's app-server child takes the outbound proxy set for OpenAI traffic.
#include <gtest/gtest.h>

#include "mission/trust.hpp"
#include "support/app_server_env.hpp"

namespace larkspan::mission::trust {
namespace {

TEST(TrustAppServer, TheChildTakesTheOpenAiRouteProxy) {
  const testing::OpenAiRouteProxyHome home;
  check_with(codex_cli::CodexCliLocation{testing::fake_env_app_server(), "0.177.3"}, home.codex_home(),
             home.path(), std::chrono::seconds(10));
  EXPECT_EQ(home.one_start_problem(home.codex_home()), "");
}

}  // namespace
}  // namespace larkspan::mission::trust
