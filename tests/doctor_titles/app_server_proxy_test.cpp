// The title app-server child takes the outbound proxy set for OpenAI traffic.
#include <gtest/gtest.h>

#include "doctor/titles/titles.hpp"
#include "settings/store.hpp"
#include "support/app_server_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::doctor::titles {
namespace {

TEST(TitleAppServer, TheChildTakesTheOpenAiRouteProxy) {
  testing::TempHome home;
  settings::testing::reset_settings_store();
  testing::AppServerEnvRecord record(home.path());
  testing::set_openai_route_proxy("http://127.0.0.1:9");
  {
    auto runtime = start_app_server_at(testing::fake_env_app_server(), home.path() / ".codex");
    ASSERT_TRUE(runtime) << runtime.error();
  }
  const auto starts = record.starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].at("CODEX_HOME"), (home.path() / ".codex").string());
  EXPECT_EQ(testing::openai_proxy_env_problem(starts[0], "http://127.0.0.1:9"), "");
  settings::testing::reset_settings_store();
}

}  // namespace
}  // namespace larkspan::doctor::titles
