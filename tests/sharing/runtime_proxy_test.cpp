// Sharing's app-server child takes the outbound proxy set for OpenAI traffic.
#include <gtest/gtest.h>

#include "sharing/connection.hpp"
#include "support/app_server_env.hpp"

namespace larkspan::sharing {
namespace {

TEST(SharingRuntime, TheAppServerChildTakesTheOpenAiRouteProxy) {
  const testing::OpenAiRouteProxyHome home;
  auto runtime = native_runtime(testing::fake_env_app_server(), {}, {});
  ASSERT_TRUE(runtime);
  codex_app_server::shutdown_runtime(std::move(*runtime));
  EXPECT_EQ(home.one_start_problem(), "");
}

}  // namespace
}  // namespace larkspan::sharing
