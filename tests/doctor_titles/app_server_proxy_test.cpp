// The title app-server child takes the outbound proxy set for OpenAI traffic.
#include <gtest/gtest.h>

#include "doctor/titles/titles.hpp"
#include "support/app_server_env.hpp"

namespace larkspan::doctor::titles {
namespace {

TEST(TitleAppServer, TheChildTakesTheOpenAiRouteProxy) {
  const testing::OpenAiRouteProxyHome home;
  {
    auto runtime = start_app_server_at(testing::fake_env_app_server(), home.codex_home());
    ASSERT_TRUE(runtime) << runtime.error();
  }
  EXPECT_EQ(home.one_start_problem(home.codex_home()), "");
}

}  // namespace
}  // namespace larkspan::doctor::titles
