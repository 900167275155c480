// The skills scan's app-server child takes the outbound proxy set for OpenAI traffic.
#include <gtest/gtest.h>

#include "skills/scan_runtime.hpp"
#include "support/app_server_env.hpp"

namespace larkspan::skills::scan {
namespace {

TEST(ScanRuntimeStart, TheAppServerChildTakesTheOpenAiRouteProxy) {
  const testing::OpenAiRouteProxyHome home;
  auto runtime = start_scan_runtime(
      ScanRuntimeTarget{home.codex_home(), testing::fake_env_app_server(), "0.177.3"}, {}, std::nullopt);
  ASSERT_TRUE(runtime) << runtime.error();
  codex_app_server::shutdown_runtime(std::move(*runtime));
  EXPECT_EQ(home.one_start_problem(home.codex_home()), "");
}

}  // namespace
}  // namespace larkspan::skills::scan
