// The main road end to end: a custom connection saved through the commands, Codex
// taken over, a streamed Responses request on the route written into config.toml
// relayed from a mock provider, its priced row in the request log and the turn-cost
// notice; failover to the second provider with one "provider-switched"; and the real
// Codex CLI answered through the taken-over configuration when it is installed.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "codex_cli/codex_cli.hpp"
#include "codex_config/codex_config.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/proxy.hpp"
#include "http_client/http_client.hpp"
#include "runtime/runtime.hpp"
#include "services/main_road/main_road.hpp"
#include "services/provider/provider_service.hpp"
#include "settings/accessors.hpp"
#include "support/codex_cli.hpp"
#include "support/event_bus.hpp"
#include "support/mock_upstream.hpp"
#include "support/takeover/takeover_fixture.hpp"

namespace larkspan::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr std::string_view kAnswer = "Main road says hello";
constexpr std::string_view kThread = "0b6a3c1e-5d2f-4a8b-9c7d-1e2f3a4b5c6d";

/// A Responses stream with the answer as a whole message and usage big enough to cost.
MockReply answer_stream(std::string_view text = kAnswer) {
  json::object item{{"type", "message"}, {"role", "assistant"}, {"id", "msg_1"},
                    {"content", json::array{json::object{{"type", "output_text"}, {"text", text}}}}};
  auto frame = [](std::string_view event, const json::value& data) {
    return fmt::format("event: {}\ndata: {}\n\n", event, json::serialize(data));
  };
  return MockReply::sse({
      frame("response.created",
            json::object{{"type", "response.created"}, {"response", {{"id", "resp_1"}, {"model", "gpt-test"}}}}),
      frame("response.output_text.delta", json::object{{"type", "response.output_text.delta"}, {"delta", text}}),
      frame("response.output_item.done",
            json::object{{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}}),
      frame("response.completed",
            json::object{{"type", "response.completed"},
                         {"response",
                          {{"id", "resp_1"},
                           {"model", "gpt-test"},
                           {"status", "completed"},
                           {"output", json::array{item}},
                           {"usage", {{"input_tokens", 100000}, {"output_tokens", 10000}, {"total_tokens", 110000}}}}}}),
  });
}

struct Answer {
  int status = 0;
  std::string body;
};

Answer post(const std::string& url, const std::string& body) {
  auto client = http_client::Client::build({});
  EXPECT_TRUE(client);
  http_client::Request request;
  request.method = "POST";
  request.url = url;
  request.headers.append("content-type", "application/json");
  request.headers.append("x-codex-thread-id", std::string(kThread));
  request.headers.append("x-codex-turn-id", "turn-1");
  request.body = body;
  request.total_timeout = 30s;
  auto future = boost::asio::co_spawn(
      runtime::executor(),
      [client = *client, request = std::move(request)]() mutable -> boost::asio::awaitable<Answer> {
        Answer answer;
        auto response = co_await client.send(std::move(request));
        if (!response) co_return answer;
        answer.status = response->status();
        auto all = co_await response->read_all(1 << 24);
        if (all) answer.body = std::move(*all);
        co_return answer;
      },
      boost::asio::use_future);
  return future.get();
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

/// The takeover fixture with the main road installed and a priced model.
class MainRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    services::main_road::install(f.service_ptr());
    exec("INSERT OR REPLACE INTO model_pricing VALUES ('gpt-test','GPT test','1.25','10','0.125','0')");
  }

  void take_over() {
    json::object args{{"appType", "codex"}, {"enabled", true}};
    auto on = f.invoke("set_proxy_takeover_for_app", std::move(args));
    ASSERT_TRUE(on.ok) << on.error_text();
  }

  /// The model provider's base URL in the taken-over config.toml.
  std::string route_url() {
    auto url = codex_config::get_model_provider_base_url(f.config());
    EXPECT_TRUE(url) << f.config();
    return url.value_or("");
  }

  Answer stream_request() {
    return post(route_url() + "/responses",
                R"({"model":"gpt-test","stream":true,"input":[{"role":"user","content":"hi"}]})");
  }

  void exec(const std::string& sql) {
    auto lock = f.db()->lock();
    ASSERT_TRUE(lock->exec(sql)) << sql;
  }
  std::int64_t count(const std::string& sql) {
    auto lock = f.db()->lock();
    return lock->query_int(sql).value_or(-1);
  }
  std::string text(const std::string& sql) {
    auto lock = f.db()->lock();
    return lock->query_text(sql).value_or("<none>");
  }

  TakeoverFixture f;
  EventRecorder events;
};

TEST_F(MainRoad, StreamedResponsesReachTheClientAndLandPricedInTheRequestLog) {
  MockUpstream mock;
  mock.set_reply(answer_stream());
  f.save_connection("Mock relay", mock.base_url() + "/v1", "sk-mock-secret");
  take_over();
  const auto url = route_url();
  ASSERT_NE(url.find("/u/"), std::string::npos) << url;

  auto answer = stream_request();
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_NE(answer.body.find("response.created"), std::string::npos) << answer.body;
  EXPECT_NE(answer.body.find(kAnswer), std::string::npos) << answer.body;
  EXPECT_NE(answer.body.find("response.completed"), std::string::npos) << answer.body;
  ASSERT_EQ(mock.request_count(), 1u);
  EXPECT_EQ(mock.requests()[0].header("authorization").value_or(""), "Bearer sk-mock-secret");

  ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM proxy_request_logs") == 1; }));
  EXPECT_EQ(text("SELECT model FROM proxy_request_logs"), "gpt-test");
  EXPECT_EQ(count("SELECT input_tokens FROM proxy_request_logs"), 100000);
  EXPECT_EQ(count("SELECT output_tokens FROM proxy_request_logs"), 10000);
  EXPECT_EQ(count("SELECT CAST(CAST(total_cost_usd AS REAL) * 1000 AS INTEGER) FROM proxy_request_logs"), 225)
      << text("SELECT total_cost_usd FROM proxy_request_logs");
  ASSERT_TRUE(eventually([&] { return !events.named("turn-cost").empty(); }));
  const auto turn = events.named("turn-cost").front().payload;
  EXPECT_EQ(turn.at("threadId").as_string(), kThread) << json::serialize(turn);
}

TEST_F(MainRoad, FailoverServesFromTheSecondProviderAndSwitchesOnce) {
  MockUpstream failing;
  failing.set_reply(MockReply::json(503, R"({"error":{"message":"overloaded"}})"));
  MockUpstream healthy;
  healthy.set_reply(answer_stream());
  f.save_connection("First relay", failing.base_url() + "/v1", "sk-first");

  auto first = database::dao::providers::get_current_provider_id(*f.db(), "codex");
  ASSERT_TRUE(first && *first);
  auto stored = database::dao::providers::get_provider_by_id(*f.db(), **first, "codex");
  ASSERT_TRUE(stored && *stored);
  app_config::Provider second = **stored;
  second.id = "second-relay";
  second.name = "Second relay";
  std::string config(second.settings_config.at("config").as_string());
  const auto at = config.find(failing.base_url());
  ASSERT_NE(at, std::string::npos) << config;
  config.replace(at, failing.base_url().size(), healthy.base_url());
  second.settings_config.as_object()["config"] = config;
  ASSERT_TRUE(services::provider::add_provider(f.service(), second));
  ASSERT_TRUE(database::dao::failover::add_to_failover_queue(*f.db(), "codex", **first));
  ASSERT_TRUE(database::dao::failover::add_to_failover_queue(*f.db(), "codex", second.id));
  auto app = database::dao::proxy::get_app_proxy_config(*f.db(), "codex");
  ASSERT_TRUE(app);
  app->auto_failover_enabled = true;
  ASSERT_TRUE(database::dao::proxy::update_app_proxy_config(*f.db(), *app));
  take_over();

  auto answer = stream_request();
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_NE(answer.body.find(kAnswer), std::string::npos) << answer.body;
  EXPECT_GE(failing.request_count(), 1u);
  EXPECT_EQ(healthy.request_count(), 1u);

  auto failover_switches = [&] {
    std::size_t n = 0;
    for (const auto& e : events.named("provider-switched")) {
      const auto* source = e.payload.as_object().if_contains("source");
      if (source && source->is_string() && source->as_string() == "failover") ++n;
    }
    return n;
  };
  ASSERT_TRUE(eventually([&] { return failover_switches() >= 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(failover_switches(), 1u);
  for (const auto& e : events.named("provider-switched")) {
    if (e.payload.at("source").as_string() != "failover") continue;
    EXPECT_EQ(e.payload.at("providerId").as_string(), second.id);
    EXPECT_EQ(e.payload.at("appType").as_string(), "codex");
  }
  ASSERT_TRUE(eventually([&] {
    auto current = database::dao::providers::get_current_provider_id(*f.db(), "codex");
    return current && *current && **current == second.id;
  }));
  ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM proxy_request_logs WHERE status_code = 200") == 1; }));
  EXPECT_EQ(text("SELECT provider_id FROM proxy_request_logs WHERE status_code = 200"), second.id);
}

TEST_F(MainRoad, CodexExecIsAnsweredThroughTheTakenOverConfig) {
  auto codex = codex_cli_path();
  if (!codex) GTEST_SKIP() << "Codex CLI not installed (run scripts/install-codex-cli.sh <build>/codex-cli)";
  ASSERT_TRUE(settings::set_search_mcp({false}));
  MockUpstream mock;
  mock.set_reply(answer_stream());
  f.save_connection("Mock relay", mock.base_url() + "/v1", "sk-mock-secret");
  take_over();

  codex_cli::SpawnOptions options;
  options.program = *codex;
  options.args = {"exec", "--skip-git-repo-check", "say hi"};
  options.working_dir = f.codex_home().parent_path();
  options.env = {{"CODEX_HOME", f.codex_home().string()},
                 {"HOME", f.codex_home().parent_path().string()},
                 {"RUST_LOG", "error"}};
  options.stdout_mode = codex_cli::Stdio::Pipe;
  options.stderr_mode = codex_cli::Stdio::Pipe;
  auto child = codex_cli::ChildProcess::spawn(options);
  ASSERT_TRUE(child) << child.error();
  auto output = codex_cli::collect_child_output(*child, child->take_stdout(), child->take_stderr(),
                                                std::chrono::steady_clock::now() + 120s);
  ASSERT_TRUE(output) << output.error();
  EXPECT_NE(output->stdout_bytes.find(kAnswer), std::string::npos) << output->stdout_bytes << output->stderr_bytes;
  ASSERT_GE(mock.request_count(), 1u);
  ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM proxy_request_logs WHERE status_code = 200") >= 1; }));
}

}  // namespace
}  // namespace larkspan::testing
