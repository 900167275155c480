// The pinned Codex CLI reads the larkspan-local-cli entry that switching local CLI agents
// on writes under a takeover: one streamable HTTP server on the proxy's route, with the
// entry's start-up and tool time limits.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "codex/cli/codex_cli.hpp"
#include "local_cli_tasks/commands.hpp"
#include "support/codex_cli.hpp"
#include "support/codex_run.hpp"
#include "support/takeover/main_road_fixture.hpp"

namespace larkspan::local_cli_tasks {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

TEST(LocalCliCodexEntry, ThePinnedCliListsTheEntry) {
  auto codex = larkspan::testing::codex_cli_path();
  if (!codex) GTEST_SKIP() << "Codex CLI not installed (run scripts/install-codex-cli.sh <build>/codex-cli)";
  larkspan::testing::MainRoadFixture road;
  road.takeover.save_connection("Gateway", "http://127.0.0.1:9/v1", "sk-test");
  road.take_over();
  auto on = set_enabled_command(&road.takeover.service(), Settings{{LocalCliKind::Claude}});
  ASSERT_TRUE(on) << on.error();

  auto output = larkspan::testing::run_codex(*codex, road.takeover.codex_home().parent_path(),
                                             {"mcp", "list", "--json"}, 60s);
  ASSERT_TRUE(output) << output.error().message;
  boost::system::error_code ec;
  const auto listed = json::parse(output->stdout_bytes, ec);
  ASSERT_FALSE(ec) << output->stdout_bytes << output->stderr_bytes;

  const json::object* entry = nullptr;
  for (const auto& server : listed.as_array()) {
    if (server.at("name") == "larkspan-local-cli") entry = &server.as_object();
  }
  ASSERT_NE(entry, nullptr) << output->stdout_bytes;
  EXPECT_EQ(entry->at("enabled"), true);
  EXPECT_EQ(entry->at("transport").at("type"), "streamable_http");
  const std::string url(entry->at("transport").at("url").as_string());
  EXPECT_TRUE(url.starts_with(road.route_url().substr(0, road.route_url().find("/u/")))) << url;
  EXPECT_TRUE(url.ends_with("/local-cli/mcp")) << url;
  EXPECT_EQ(entry->at("startup_timeout_sec").to_number<double>(), 20.0);
  EXPECT_EQ(entry->at("tool_timeout_sec").to_number<double>(), 30.0);
}

}  // namespace
}  // namespace larkspan::local_cli_tasks
