// The real Codex CLI on the main road: `codex exec` with the taken-over config.toml is
// answered with the mock provider's text relayed by the proxy, and the request log
// holds its row, which the request log, usage overview and sessions views show. With
// an egress proxy set for OpenAI traffic, Codex started with the proxy environment
// this program gives its Codex children still completes its turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "codex/cli/codex_cli.hpp"
#include "proxy/upstream/egress.hpp"
#include "settings/accessors.hpp"
#include "support/codex_cli.hpp"
#include "support/codex_run.hpp"
#include "support/loopback_proxies.hpp"
#include "support/takeover/main_road_fixture.hpp"
#include "usage/request_log_view.hpp"
#include "usage/usage_overview.hpp"
#include "usage/usage_sessions.hpp"

namespace larkspan::testing {
namespace {

using namespace std::chrono_literals;

TEST(MainRoadCodex, CodexExecIsAnsweredThroughTheTakenOverConfig) {
  auto codex = codex_cli_path();
  if (!codex) GTEST_SKIP() << "Codex CLI not installed (run scripts/install-codex-cli.sh <build>/codex-cli)";
  MainRoadFixture f;
  ASSERT_TRUE(settings::set_search_mcp({false}));
  MockUpstream mock;
  mock.set_reply(main_road_answer_stream());
  f.takeover.save_connection("Mock relay", mock.base_url() + "/v1", "sk-mock-secret");
  f.take_over();

  auto output =
      run_codex(*codex, f.takeover.codex_home().parent_path(), {"exec", "--skip-git-repo-check", "say hi"});
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_NE(output->stdout_bytes.find(kMainRoadAnswer), std::string::npos)
      << output->stdout_bytes << output->stderr_bytes;
  ASSERT_GE(mock.request_count(), 1u);
  EXPECT_EQ(mock.requests().front().header("authorization").value_or(""), "Bearer sk-mock-secret");
  EXPECT_TRUE(eventually([&] {
    return f.count(
               "SELECT COUNT(*) FROM proxy_request_logs WHERE status_code = 200 AND model = 'gpt-test'") >= 1;
  }));

  // The views show the turn: its row with its cost, the overview and the sessions list count it.
  auto& db = *f.takeover.db();
  auto page = request_log_view::list_request_logs(db, {.model_query = "gpt-test"});
  ASSERT_TRUE(page) << page.error().display();
  ASSERT_FALSE(page->items.empty());
  const auto& row = page->items.front();
  EXPECT_EQ(row.status_code, 200);
  EXPECT_NE(row.total_cost_usd, "0");
  EXPECT_EQ(row.pricing_known, true);
  auto overview = usage_overview::query_overview(db, {});
  ASSERT_TRUE(overview) << overview.error().display();
  EXPECT_GE(overview->summary.requests, 1u);
  EXPECT_GE(overview->summary.success_requests, 1u);
  EXPECT_NE(overview->summary.estimated_cost_usd, "0");
  auto sessions = usage_sessions::list_sessions(db, {});
  ASSERT_TRUE(sessions) << sessions.error().display();
  std::uint64_t counted = sessions->unattributed.requests;
  for (const auto& item : sessions->items) counted += item.requests;
  EXPECT_GE(counted, 1u);
  EXPECT_NE(sessions->total_paid_cost_usd, "0.000000");

  // Every model call of the turn left its access-log row: served, with its upstream sends counted.
  const auto calls = static_cast<std::int64_t>(mock.request_count());
  EXPECT_TRUE(eventually([&] {
    return f.count(
               "SELECT COUNT(*) FROM proxy_access_logs WHERE path LIKE '%/responses' AND status_code = 200 "
               "AND attempts >= 1 AND completed = 1") == calls;
  })) << f.count("SELECT COUNT(*) FROM proxy_access_logs");
}

TEST(MainRoadCodex, CodexExecCompletesATurnWithTheEgressProxySet) {
  auto codex = codex_cli_path();
  if (!codex) GTEST_SKIP() << "Codex CLI not installed (run scripts/install-codex-cli.sh <build>/codex-cli)";
  MainRoadFixture f;
  ASSERT_TRUE(settings::set_search_mcp({false}));
  LoopbackProxy socks(LoopbackProxy::Kind::Socks5, LoopbackProxy::Credentials{"carol", "pw"});
  socks.alias_to_loopback("api.openai.com");
  settings::EgressProxySettings egress;
  egress.openai_via_proxy = true;
  egress.proxy_url = socks.url();
  ASSERT_TRUE(settings::set_egress_proxy(egress));
  MockUpstream mock;
  mock.set_reply(main_road_answer_stream());
  // An upstream on an OpenAI host, so the proxy's own request takes the OpenAI route too.
  f.takeover.save_connection("OpenAI host", "http://api.openai.com:" + std::to_string(mock.port()) + "/v1",
                             "sk-mock-secret");
  f.take_over();

  const auto home = f.takeover.codex_home().parent_path();
  codex_cli::SpawnOptions options;
  options.program = *codex;
  options.args = {"exec", "--skip-git-repo-check", "say hi"};
  options.working_dir = home;
  options.env = {
      {"CODEX_HOME", f.takeover.codex_home().string()}, {"HOME", home.string()}, {"RUST_LOG", "error"}};
  ASSERT_TRUE(proxy::upstream::codex_child_env()(options.env));
  const std::map<std::string, std::string> env(options.env.begin(), options.env.end());
  ASSERT_TRUE(env.contains("HTTPS_PROXY"));
  EXPECT_NE(env.at("HTTPS_PROXY").find("@127.0.0.1:"), std::string::npos) << "the egress shim";
  options.stdout_mode = codex_cli::Stdio::Pipe;
  options.stderr_mode = codex_cli::Stdio::Pipe;
  auto child = codex_cli::ChildProcess::spawn(options);
  ASSERT_TRUE(child) << child.error().display();
  auto output = codex_cli::collect_child_output(*child, child->take_stdout(), child->take_stderr(),
                                                std::chrono::steady_clock::now() + 120s);
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_NE(output->stdout_bytes.find(kMainRoadAnswer), std::string::npos)
      << output->stdout_bytes << output->stderr_bytes;
  ASSERT_GE(mock.request_count(), 1u);
  EXPECT_EQ(mock.requests().front().header("authorization").value_or(""), "Bearer sk-mock-secret");
  const auto targets = socks.targets();
  EXPECT_NE(std::find(targets.begin(), targets.end(), "api.openai.com:" + std::to_string(mock.port())),
            targets.end())
      << "the proxy's upstream request left through the user's proxy";
  EXPECT_EQ(socks.refused_count(), 0u);
}

}  // namespace
}  // namespace larkspan::testing
