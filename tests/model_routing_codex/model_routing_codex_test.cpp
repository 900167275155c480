// The real Codex CLI picks an exposed pool model of a managed connection: the
// catalogue it reads lists the model, and the gateway receives the turn for
// that model with the connection's key, converged to its capabilities.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>

#include "codex/cli/codex_cli.hpp"
#include "model_routing_e2e/managed_road.hpp"
#include "proxy/endpoints/mirror_cache.hpp"
#include "proxy/model_routing/served_cache.hpp"
#include "settings/accessors.hpp"
#include "support/codex_cli.hpp"
#include "support/takeover/provider_road.hpp"

namespace larkspan::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Needs an installed Codex CLI and is skipped without one. The mock gateway answers the turn, so
// what is checked is the request Codex sent after the proxy has changed it.
TEST(ModelRoutingCodex, CodexExecRunsATurnOnAnExposedPoolModel) {
  auto codex = codex_cli_path();
  if (!codex) GTEST_SKIP() << "Codex CLI not installed (run scripts/install-codex-cli.sh <build>/codex-cli)";
  // Both caches are shared by the process. A catalogue left in them by another test could hide the
  // model exposed here.
  proxy::model_routing::clear_served_cache();
  proxy::endpoints::clear_mirror_slot();
  ManagedRoad road;
  ASSERT_TRUE(settings::set_search_mcp({false}));
  road.connect();
  // Marks the model as unable to reason, which is why the body received below must not contain
  // "reasoning".
  json::value entry = {{"id", "deepseek-chat"}, {"exposed", true}, {"capabilities", {{"reasoning", false}}}};
  auto edited = road.invoke("model_routing_update_model", {{"entry", entry}});
  ASSERT_TRUE(edited.ok) << edited.error_text();
  // Comes after the edit, so the pool already exposes the model when Codex is pointed at the
  // proxy.
  road.take_over();

  auto output = run_codex_exec(road.road, {"-m", "deepseek-chat", "say hi"}, *codex);
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_NE(output->stdout_bytes.find(kMainRoadAnswer), std::string::npos)
      << output->stdout_bytes << output->stderr_bytes;
  // Codex may send more than one request, so only a minimum is asserted and the last one is
  // examined.
  const auto sent = road.model_requests();
  ASSERT_GE(sent.size(), 1u) << output->stderr_bytes;
  const auto& turn = sent.back();
  EXPECT_EQ(turn.header("authorization"), std::string("Bearer ") + std::string(kGatewayKey));
  const auto body = json::parse(turn.body);
  EXPECT_EQ(body.at("model"), "deepseek-chat");
  EXPECT_FALSE(body.as_object().contains("reasoning")) << turn.body;
  // The field may be missing, but if it is there it must not ask for encrypted reasoning content.
  if (const auto* include = body.as_object().if_contains("include")) {
    for (const auto& item : include->as_array()) EXPECT_NE(item, "reasoning.encrypted_content");
  }
  // Tools are optional too. Those that remain may be neither a web search, whatever the suffix of
  // its type, nor of type "custom".
  if (const auto* tools = body.as_object().if_contains("tools")) {
    for (const auto& tool : tools->as_array()) {
      const auto type = std::string(tool.at("type").as_string());
      EXPECT_FALSE(type.starts_with("web_search")) << type;
      EXPECT_NE(type, "custom");
    }
  }
}

}  // namespace
}  // namespace larkspan::testing
