// The real Codex CLI on the main road: `codex exec` with the taken-over config.toml is
// answered with the mock provider's text relayed by the proxy, and the request log
// holds its row.
#include <gtest/gtest.h>

#include <chrono>

#include "codex_cli/codex_cli.hpp"
#include "settings/accessors.hpp"
#include "support/codex_cli.hpp"
#include "support/takeover/main_road_fixture.hpp"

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

  const auto home = f.takeover.codex_home().parent_path();
  codex_cli::SpawnOptions options;
  options.program = *codex;
  options.args = {"exec", "--skip-git-repo-check", "say hi"};
  options.working_dir = home;
  options.env = {{"CODEX_HOME", f.takeover.codex_home().string()}, {"HOME", home.string()}, {"RUST_LOG", "error"}};
  options.stdout_mode = codex_cli::Stdio::Pipe;
  options.stderr_mode = codex_cli::Stdio::Pipe;
  auto child = codex_cli::ChildProcess::spawn(options);
  ASSERT_TRUE(child) << child.error();
  auto output = codex_cli::collect_child_output(*child, child->take_stdout(), child->take_stderr(),
                                                std::chrono::steady_clock::now() + 120s);
  ASSERT_TRUE(output) << output.error();
  EXPECT_NE(output->stdout_bytes.find(kMainRoadAnswer), std::string::npos)
      << output->stdout_bytes << output->stderr_bytes;
  ASSERT_GE(mock.request_count(), 1u);
  EXPECT_EQ(mock.requests().front().header("authorization").value_or(""), "Bearer sk-mock-secret");
  EXPECT_TRUE(eventually([&] {
    return f.count("SELECT COUNT(*) FROM proxy_request_logs WHERE status_code = 200 AND model = 'gpt-test'") >= 1;
  }));
}

}  // namespace
}  // namespace larkspan::testing
