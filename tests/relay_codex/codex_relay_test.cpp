// The real Codex CLI, pointed at the local proxy by the takeover write, gets the
// mock provider's answer through the Responses endpoint, and the request log
// holds the row of that reply.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "codex/cli/codex_cli.hpp"
#include "codex/live/takeover_config.hpp"
#include "relay_e2e/relay_e2e_support.hpp"
#include "settings/accessors.hpp"
#include "support/codex_cli.hpp"
#include "support/codex_run.hpp"

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using larkspan::testing::MockReply;
using larkspan::testing::RelayHarness;
using larkspan::testing::SeenRequest;

// The CLI's prompt is "Say hello.", which does not contain this text, so an echoed prompt cannot
// pass for the answer.
constexpr std::string_view kAnswer = "Relayed mock says hello";

// The id resp_codex_1 stands in the first and the last event and ends the request_id the test
// looks up, so all three change together.
MockReply responses_answer() {
  json::object item{{"type", "message"},
                    {"role", "assistant"},
                    {"id", "msg_1"},
                    {"content", json::array{json::object{{"type", "output_text"}, {"text", kAnswer}}}}};
  // The blank line ends the event; without it a client would keep the event open. The JSON must
  // stay on one line, as a line break would end the data field.
  auto frame = [](std::string_view event, const json::value& data) {
    return fmt::format("event: {}\ndata: {}\n\n", event, larkspan::json_text::compact(data));
  };
  return MockReply::sse({
      frame("response.created",
            json::object{{"type", "response.created"}, {"response", {{"id", "resp_codex_1"}}}}),
      frame("response.output_item.done",
            json::object{{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}}),
      frame("response.completed",
            json::object{
                {"type", "response.completed"},
                {"response",
                 {{"id", "resp_codex_1"},
                  {"model", "test-model-x"},
                  {"status", "completed"},
                  {"output", json::array{item}},
                  {"usage", {{"input_tokens", 1200}, {"output_tokens", 300}, {"total_tokens", 1500}}}}}}),
  });
}

// Standard output and standard error come back as one text, so a match may come from either and a
// failed search prints both. If the run gives no output object, the empty text makes the caller's
// search fail too.
std::string run_exec(const std::filesystem::path& codex, const std::filesystem::path& home) {
  auto output = larkspan::testing::run_codex(codex, home, {"exec", "--skip-git-repo-check", "Say hello."});
  EXPECT_TRUE(output) << (output ? "" : output.error().message);
  if (!output) return {};
  EXPECT_TRUE(output->success) << output->stderr_bytes;
  return output->stdout_bytes + "\n--- stderr ---\n" + output->stderr_bytes;
}

}  // namespace

TEST(CodexRelay, CodexExecThroughTheProxyLeavesARequestLogRow) {
  auto codex = larkspan::testing::codex_cli_path();
  if (!codex) GTEST_SKIP() << "Codex CLI not installed";
  // Codex prefers CODEX_HOME to the .codex directory under the home, so it is cleared before the
  // harness and the CLI start. The old value is copied first, since unsetenv may invalidate the
  // pointer from getenv.
  std::optional<std::string> previous;
  if (const char* old = std::getenv("CODEX_HOME")) previous = old;
  unsetenv("CODEX_HOME");

  RelayHarness h;
  std::filesystem::create_directories(h.home.path() / ".codex");
  ASSERT_TRUE(larkspan::settings::set_search_mcp({false}));
  // Other requests the CLI may make get a 404, so only a POST to the Responses path can bring the
  // answer.
  h.mock.set_handler([](const SeenRequest& request) {
    if (request.method == "POST" && request.target.ends_with("/responses")) return responses_answer();
    return MockReply::json(404, R"({"error":{"message":"not here"}})");
  });

  // The takeover write points Codex at the proxy with the route token.
  larkspan::app_config::Provider provider;
  // The same id as the harness's own provider, which does the forwarding, and as model_provider in
  // the config text below.
  provider.id = "p1";
  provider.name = "Mock gateway";
  provider.category = "custom";
  provider.settings_config = json::value{
      {"config",
       "model = \"test-model-x\"\nmodel_provider = \"p1\"\n[model_providers.p1]\nname = \"Mock\"\n"
       "base_url = \"https://upstream.example/v1\"\n"},
      {"auth", {{"OPENAI_API_KEY", "sk-upstream"}}}};
  // The takeover edits a copy, so provider still holds its own settings when the rewrite gets
  // both.
  json::value settings = provider.settings_config;
  ASSERT_TRUE(
      larkspan::codex_live::apply_takeover_provider_section(settings, h.base_url() + "/v1", provider, false));
  larkspan::codex_live::RememberedModelChoice remembered;
  auto written = larkspan::codex_live::rewrite_live_for_takeover(
      settings, &provider, larkspan::codex_live::CatalogDialect::Responses, false, remembered, {});
  ASSERT_TRUE(written) << written.error().display();

  const std::string out = run_exec(*codex, h.home.path());
  EXPECT_NE(out.find(kAnswer), std::string::npos) << out;
  ASSERT_TRUE(h.wait_recorded());
  EXPECT_EQ(h.rows("request_id = 'session:codex:p1:resp_codex_1' AND status_code = 200"), 1)
      << h.query("SELECT group_concat(request_id || ' ' || status_code, ';') FROM proxy_request_logs");
  if (previous) setenv("CODEX_HOME", previous->c_str(), 1);
}
