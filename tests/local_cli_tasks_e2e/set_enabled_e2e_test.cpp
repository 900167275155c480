// Switching local CLI agents on under a running takeover writes Codex's
// larkspan-local-cli entry next to the user's own tables; switching them off removes it.
#include <gtest/gtest.h>

#include "local_cli_tasks/commands.hpp"
#include "local_cli_tasks/store.hpp"
#include "support/takeover/main_road_fixture.hpp"

namespace larkspan::local_cli_tasks {
namespace {

TEST(LocalCliSetEnabled, InstallsAndRemovesTheEntryUnderTakeover) {
  testing::MainRoadFixture road;
  road.takeover.save_connection("Gateway", "http://127.0.0.1:9/v1", "sk-test");
  road.take_over();
  road.takeover.write_config(road.takeover.config() +
                             "\n[mcp_servers.mine]\nurl = \"https://example.com/mcp\"\n");

  auto on =
      set_enabled_command(&road.takeover.service(), Settings{{LocalCliKind::Claude, LocalCliKind::Claude}});
  ASSERT_TRUE(on) << on.error();
  EXPECT_TRUE(*on);
  const auto config = road.takeover.config();
  EXPECT_NE(config.find("[mcp_servers.larkspan-local-cli]"), std::string::npos) << config;
  EXPECT_NE(config.find("/local-cli/mcp\"\nstartup_timeout_sec = 20\ntool_timeout_sec = 30"),
            std::string::npos)
      << config;
  EXPECT_NE(config.find("/u/lkdev_rtk_"), std::string::npos);
  EXPECT_NE(config.find("[mcp_servers.mine]"), std::string::npos);
  EXPECT_EQ((*store())->enabled_clis(), std::vector<LocalCliKind>{LocalCliKind::Claude});

  auto off = set_enabled_command(&road.takeover.service(), Settings{});
  ASSERT_TRUE(off) << off.error();
  EXPECT_FALSE(*off);
  EXPECT_EQ(road.takeover.config().find("larkspan-local-cli"), std::string::npos);
  EXPECT_NE(road.takeover.config().find("[mcp_servers.mine]"), std::string::npos);
}

}  // namespace
}  // namespace larkspan::local_cli_tasks
