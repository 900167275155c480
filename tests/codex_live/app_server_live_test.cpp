// Drives the real `codex app-server --stdio` (installed into the build tree by
// scripts/install-codex-cli.sh).
#include <gtest/gtest.h>

#include <thread>

#include "codex/app_server/codex_app_server.hpp"
#include "codex/cli/codex_cli.hpp"
#include "support/codex_cli.hpp"
#include "support/temp_home.hpp"

namespace larkspan::codex_app_server {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

TEST(RealAppServer, InitializesAnswersRequestsInFlightAndShutsDown) {
  const auto codex = larkspan::testing::codex_cli_path();
  if (!codex) GTEST_SKIP() << "Codex CLI not installed (run scripts/install-codex-cli.sh <build>/codex-cli)";
  larkspan::testing::TempHome home;
  const auto codex_home = home.path() / ".codex";
  std::filesystem::create_directories(codex_home);
  // No outbound proxy is set in this home: the proxy step adds nothing.
  const codex_cli::ChildEnvPreparer no_proxy = [](codex_cli::EnvList&) -> AppResult<void> { return {}; };
  auto started =
      start_runtime(*codex, isolation_overrides(), {{"CODEX_HOME", codex_home.string()}}, no_proxy);
  ASSERT_TRUE(started) << started.error().message;
  auto runtime = std::move(*started);

  constexpr int kCount = 8;
  std::vector<NativeResult<json::value>> results(kCount);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCount; ++i) {
    threads.emplace_back([&, i] { results[i] = runtime->request("thread/list", json::object(), 20s); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(r->is_object());
    EXPECT_TRUE(r->as_object().contains("data"));
  }
  auto unknown = runtime->request("no/such/method", json::object(), 20s);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message.starts_with("Native no/such/method failed ("))
      << unknown.error().message;

  const auto start = std::chrono::steady_clock::now();
  shutdown_runtime(std::move(runtime));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2900ms);
}

TEST(RealCodexCli, DiscoveryReadsTheInstalledVersion) {
  const auto codex = larkspan::testing::codex_cli_path();
  if (!codex) GTEST_SKIP() << "Codex CLI not installed (run scripts/install-codex-cli.sh <build>/codex-cli)";
  larkspan::testing::TempHome home;
  codex_cli::CodexCommand request;
  request.time_limit = 20s;
  request.program = *codex;
  request.args = {"--version"};
  request.working_dir = home.path();
  request.codex_home = home.path() / ".codex";
  auto run = codex_cli::run_codex_command(request);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(codex_cli::parse_codex_version(*run), "0.177.3");

  // The npm launcher found on PATH is chosen by the discovery.
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  setenv("PATH", (codex->parent_path().string() + ":" + saved).c_str(), 1);
  const auto found = codex_cli::locate_codex_cli(home.path() / ".codex");
  setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->version.empty());
}

}  // namespace
}  // namespace larkspan::codex_app_server
