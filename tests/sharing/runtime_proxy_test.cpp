// Sharing's app-server child takes the outbound proxy set for OpenAI traffic.
#include <gtest/gtest.h>

#include "settings/store.hpp"
#include "sharing/connection.hpp"
#include "support/app_server_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::sharing {
namespace {

TEST(SharingRuntime, TheAppServerChildTakesTheOpenAiRouteProxy) {
  testing::TempHome home;
  settings::testing::reset_settings_store();
  testing::AppServerEnvRecord record(home.path());
  testing::set_openai_route_proxy("http://127.0.0.1:9");
  auto runtime = native_runtime(testing::fake_env_app_server(), {}, {});
  ASSERT_TRUE(runtime);
  codex_app_server::shutdown_runtime(std::move(*runtime));
  const auto starts = record.starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(testing::openai_proxy_env_problem(starts[0], "http://127.0.0.1:9"), "");
  settings::testing::reset_settings_store();
}

}  // namespace
}  // namespace larkspan::sharing
