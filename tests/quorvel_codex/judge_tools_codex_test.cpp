// The real Codex CLI with the taken-over config.toml: it connects to the judge's MCP server
// the takeover wrote and offers the model both of its tools.
#include <gtest/gtest.h>

#include <set>

#include "quorvel/judge_road.hpp"
#include "support/codex_cli.hpp"
#include "support/takeover/provider_road.hpp"

namespace larkspan::quorvel {
namespace {

using namespace testing;

/// The names of the functions a Responses request offers, top-level or inside a namespace tool
/// (as the pinned CLI nests an MCP server's tools), as "<namespace>/<name>".
std::set<std::string> offered_functions(const json::value& body) {
  std::set<std::string> names;
  const auto* tools = body.as_object().if_contains("tools");
  if (!tools || !tools->is_array()) return names;
  for (const auto& tool : tools->get_array()) {
    const auto* o = tool.if_object();
    if (!o || !o->contains("name") || !o->at("name").is_string()) continue;
    const std::string name(o->at("name").get_string());
    const auto* inner = o->if_contains("tools");
    if (!inner || !inner->is_array()) {
      names.insert("/" + name);
      continue;
    }
    for (const auto& i : inner->get_array()) {
      if (i.is_object() && i.get_object().contains("name") && i.at("name").is_string()) {
        names.insert(name + "/" + std::string(i.at("name").get_string()));
      }
    }
  }
  return names;
}

bool offers(const std::set<std::string>& names, std::string_view tool) {
  for (const auto& n : names) {
    if (n.find("quorvel") != std::string::npos && n.ends_with(tool)) return true;
  }
  return false;
}

TEST_F(JudgeRoadTest, CodexOffersTheJudgesTwoTools) {
  auto codex = larkspan::testing::codex_cli_path();
  if (!codex) GTEST_SKIP() << "Codex CLI not installed (run scripts/install-codex-cli.sh <build>/codex-cli)";
  manage({{"gpt-5.6-luna", true}, {"gpt-5.6-sol", true}, {"quorvel-latest", false}});
  road.take_over();
  ASSERT_NE(road.takeover.config().find("[mcp_servers.larkspan-quorvel]"), std::string::npos)
      << road.takeover.config();

  auto output = larkspan::testing::run_codex_exec(road, {"say hello"}, *codex);
  ASSERT_TRUE(output) << output.error().message;
  auto turns = model_requests();
  ASSERT_FALSE(turns.empty()) << output->stdout_bytes << output->stderr_bytes;
  const auto names = offered_functions(json::parse(turns.front().body));
  std::string listed;
  for (const auto& n : names) listed += n + "\n";
  EXPECT_TRUE(offers(names, "quorvel_score")) << listed << output->stderr_bytes;
  EXPECT_TRUE(offers(names, "quorvel_select_model")) << listed << output->stderr_bytes;
}

}  // namespace
}  // namespace larkspan::quorvel
