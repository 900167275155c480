// The real Codex CLI runs `codex exec` with the configuration the live write and the
// takeover write produced, against a mock Responses server on 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/support/redact.hpp"
#include "codex/cli/codex_cli.hpp"
#include "codex/live/live_provider.hpp"
#include "codex/live/takeover_config.hpp"
#include "settings/accessors.hpp"
#include "support/codex_cli.hpp"
#include "support/codex_run.hpp"
#include "support/mock_upstream.hpp"
#include "support/temp_home.hpp"

namespace larkspan::codex_live {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using larkspan::testing::MockReply;
using larkspan::testing::MockUpstream;
using larkspan::testing::SeenRequest;

constexpr std::string_view kAnswer = "Mock says hello";

/// A Responses stream with one assistant message.
MockReply responses_answer() {
  json::object message_item{
      {"type", "message"},
      {"role", "assistant"},
      {"id", "msg_1"},
      {"content", json::array{json::object{{"type", "output_text"}, {"text", kAnswer}}}}};
  auto frame = [](std::string_view event, const json::value& data) {
    return fmt::format("event: {}\ndata: {}\n\n", event, json::serialize(data));
  };
  return MockReply::sse({
      frame("response.created", json::object{{"type", "response.created"}, {"response", {{"id", "resp_1"}}}}),
      frame("response.output_item.done",
            json::object{{"type", "response.output_item.done"}, {"output_index", 0}, {"item", message_item}}),
      frame("response.completed",
            json::object{{"type", "response.completed"},
                         {"response",
                          {{"id", "resp_1"},
                           {"usage", {{"input_tokens", 3}, {"output_tokens", 1}, {"total_tokens", 4}}}}}}),
  });
}

void answer_responses(MockUpstream& mock) {
  mock.set_handler([](const SeenRequest& request) {
    if (request.method == "POST" && request.target.ends_with("/responses")) return responses_answer();
    return MockReply::json(404, R"({"error":{"message":"not here"}})");
  });
}

/// Runs `codex exec` under the temporary home; returns its standard output.
std::string run_exec(const std::filesystem::path& codex, const std::filesystem::path& home) {
  auto output = larkspan::testing::run_codex(codex, home, {"exec", "--skip-git-repo-check", "Say hello."});
  EXPECT_TRUE(output) << (output ? "" : output.error().message);
  if (!output) return {};
  EXPECT_TRUE(output->success) << output->stderr_bytes;
  return output->stdout_bytes + "\n--- stderr ---\n" + output->stderr_bytes;
}

class CodexExec : public ::testing::Test {
 protected:
  void SetUp() override {
    codex_ = larkspan::testing::codex_cli_path();
    if (!codex_)
      GTEST_SKIP() << "Codex CLI not installed (run scripts/install-codex-cli.sh <build>/codex-cli)";
    if (const char* old = std::getenv("CODEX_HOME")) previous_ = old;
    unsetenv("CODEX_HOME");
  }
  void TearDown() override {
    if (previous_) setenv("CODEX_HOME", previous_->c_str(), 1);
  }
  std::optional<std::filesystem::path> codex_;
  std::optional<std::string> previous_;
};

TEST_F(CodexExec, AcceptsTheLiveProviderWrite) {
  larkspan::testing::TempHome home;
  std::filesystem::create_directories(home.path() / ".codex");
  MockUpstream mock;
  answer_responses(mock);
  const std::string provider =
      "model = \"mock-model\"\nmodel_provider = \"mockprov\"\n[model_providers.mockprov]\n"
      "name = \"Mock\"\nbase_url = \"" +
      mock.base_url() + "/v1\"\nwire_api = \"responses\"\n";
  const json::value settings = {
      {"modelCatalog",
       {{"models", json::array{json::object{{"model", "mock-model"}, {"displayName", "Mock"}}}}}}};
  auto written =
      write_live_provider_config(settings, std::string("custom"), json::value{{"OPENAI_API_KEY", "sk-test"}},
                                 provider, CatalogDialect::Responses, {}, {});
  ASSERT_TRUE(written) << written.error().display();
  const std::string out = run_exec(*codex_, home.path());
  EXPECT_NE(out.find(kAnswer), std::string::npos) << out;
  bool saw = false;
  for (const auto& request : mock.requests()) {
    if (!request.target.ends_with("/v1/responses")) continue;
    saw = true;
    EXPECT_EQ(request.header("authorization"), "Bearer sk-test");
  }
  EXPECT_TRUE(saw);
}

TEST_F(CodexExec, AcceptsTheTakeoverWrite) {
  larkspan::testing::TempHome home;
  std::filesystem::create_directories(home.path() / ".codex");
  ASSERT_TRUE(settings::set_search_mcp({false}));
  MockUpstream mock;
  answer_responses(mock);
  const std::string token = std::string(redact::kRouteTokenPrefix) + std::string(64, 'b');
  const std::string base = mock.base_url() + "/u/" + token + "/v1";
  app_config::Provider provider;
  provider.id = "mockprov";
  provider.name = "Mock";
  provider.category = "custom";
  provider.settings_config = json::value{
      {"config",
       "model = \"mock-model\"\nmodel_provider = \"mockprov\"\n[model_providers.mockprov]\nname = \"Mock\"\n"
       "base_url = \"https://upstream.example/v1\"\n"},
      {"auth", {{"OPENAI_API_KEY", "sk-upstream"}}}};
  json::value settings = provider.settings_config;
  ASSERT_TRUE(apply_takeover_provider_section(settings, base, provider, false));
  RememberedModelChoice remembered;
  auto written =
      rewrite_live_for_takeover(settings, &provider, CatalogDialect::Responses, false, remembered, {});
  ASSERT_TRUE(written) << written.error().display();
  const std::string config = larkspan::testing::read_file(home.path() / ".codex/config.toml");
  EXPECT_NE(config.find("chatgpt_base_url = \"" + mock.base_url() + "/u/" + token + "/backend-api\""),
            std::string::npos)
      << config;
  EXPECT_NE(config.find("wire_api = \"responses\""), std::string::npos) << config;
  const std::string out = run_exec(*codex_, home.path());
  EXPECT_NE(out.find(kAnswer), std::string::npos) << out;
  bool saw = false;
  for (const auto& request : mock.requests()) {
    if (request.target != "/u/" + token + "/v1/responses") continue;
    saw = true;
    EXPECT_EQ(request.header("authorization"), "Bearer FHJLX_BVRKMKC");
  }
  EXPECT_TRUE(saw);
}

}  // namespace
}  // namespace larkspan::codex_live
