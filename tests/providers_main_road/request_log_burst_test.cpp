// A burst of Codex turns through the taken-over route, each naming the same session,
// thread and turn as Codex does, into a thread whose request log already holds tens of
// thousands of rows: every reply leaves its request-log and access-log row and the write
// queue drops nothing. (Summing the thread's rows at every turn end made the writer commit
// a few rows a second here: the queue filled and most rows were dropped.)
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "base/runtime/runtime.hpp"
#include "database/request_writes.hpp"
#include "net/http_client/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/takeover/main_road_fixture.hpp"

namespace larkspan::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

constexpr const char* kSession = "01a280a1-789d-7e22-a43b-fdc2ca961a43";
constexpr const char* kTurn = "01a280a1-793b-7e62-9942-aecf8e1b9bf8";

/// The turn metadata Codex sends with each request (a header, and again in the body).
std::string turn_metadata() {
  const json::object metadata{
      {"session_id", kSession}, {"thread_id", kSession},  {"agent_name", "/root"},
      {"turn_id", kTurn},       {"request_kind", "turn"}, {"thread_source", "user"},
      {"turn_trigger", "exec"}, {"model", "gpt-test"},    {"window_id", std::string(kSession) + ":0"}};
  return json::serialize(metadata);
}

/// A Responses request as Codex sends it: its turn metadata names the session, thread and turn.
std::string codex_turn_request() {
  const json::object body{
      {"model", "gpt-test"},
      {"stream", false},
      {"input", json::array{json::object{{"role", "user"}, {"content", std::string(4'000, 'w')}}}},
      {"prompt_cache_key", kSession},
      {"client_metadata", json::object{{"x-codex-turn-metadata", turn_metadata()},
                                       {"session_id", kSession},
                                       {"thread_id", kSession},
                                       {"turn_id", kTurn}}}};
  return json::serialize(body);
}

/// A whole Responses reply that ends the turn, with its own response id.
MockReply whole_answer(int n) {
  const json::object item{{"type", "message"},
                          {"role", "assistant"},
                          {"id", "msg_1"},
                          {"content", json::array{json::object{{"type", "output_text"}, {"text", "done"}}}}};
  const json::object reply{
      {"id", "resp_" + std::to_string(n)},
      {"object", "response"},
      {"model", "gpt-test"},
      {"status", "completed"},
      {"output", json::array{item}},
      {"usage", {{"input_tokens", 30'000}, {"output_tokens", 300}, {"total_tokens", 30'300}}}};
  return MockReply::json(200, json::serialize(reply));
}

/// Sends `count` requests one after the other; the statuses that were not 200.
std::future<int> send_turns(const http_client::Client& client, const std::string& url,
                            const std::string& body, int count) {
  return boost::asio::co_spawn(
      runtime::executor(),
      [client, url, body, count, metadata = turn_metadata()]() -> boost::asio::awaitable<int> {
        int failed = 0;
        for (int i = 0; i < count; ++i) {
          http_client::Request request;
          request.method = "POST";
          request.url = url + "/responses";
          request.headers.append("content-type", "application/json");
          request.headers.append("session_id", kSession);
          request.headers.append("x-codex-turn-metadata", metadata);
          request.body = body;
          request.total_timeout = 60s;
          auto response = co_await client.send(std::move(request));
          if (!response) {
            ++failed;
            continue;
          }
          auto all = co_await response->read_all(1 << 20);
          if (response->status() != 200 || !all) ++failed;
        }
        co_return failed;
      },
      boost::asio::use_future);
}

TEST(RequestLogBurst, EveryReplyOfABurstIntoALongThreadLeavesItsRowsAndNoWriteIsDropped) {
  MainRoadFixture f;
  MockUpstream mock;
  std::atomic<int> served{0};
  mock.set_handler([&](const SeenRequest&) { return whole_answer(++served); });
  f.takeover.save_connection("Mock relay", mock.base_url() + "/v1", "sk-mock-secret");
  f.take_over();
  const auto url = f.route_url();
  auto client = http_client::Client::build({});
  ASSERT_TRUE(client);
  const auto body = codex_turn_request();
  ASSERT_EQ(send_turns(*client, url, body, 1).get(), 0);
  ASSERT_TRUE(eventually([&] { return f.count("SELECT COUNT(*) FROM proxy_request_logs") == 1; }));
  ASSERT_EQ(f.text("SELECT thread_id || '|' || turn_id FROM proxy_request_logs"),
            std::string(kSession) + "|" + kTurn);
  // A long session: its thread already holds 50,000 rows.
  {
    auto lock = f.takeover.db()->lock();
    ASSERT_TRUE(lock->exec(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) INSERT INTO "
        "proxy_request_logs (request_id, provider_id, app_type, model, input_tokens, output_tokens, "
        "total_cost_usd, latency_ms, status_code, created_at, session_id, thread_id, turn_id) SELECT "
        "'earlier-' || i, 'p', 'codex', 'gpt-test', 30000, 300, '0.0405', 900, 200, strftime('%s', 'now') - "
        "i, "
        "'{0}', '{0}', '{1}' FROM n",
        kSession, kTurn)));
  }
  const auto before = f.count("SELECT COUNT(*) FROM proxy_request_logs");
  const auto access_before = f.count("SELECT COUNT(*) FROM proxy_access_logs");

  LogCapture log;
  // A burst into a thread that already holds many rows: a writer whose work per row grows
  // with the thread falls behind and drops rows or takes minutes.
  constexpr int kClients = 12;
  constexpr int kEach = 500;
  std::vector<std::future<int>> clients;
  for (int c = 0; c < kClients; ++c) clients.push_back(send_turns(*client, url, body, kEach));
  int failed = 0;
  for (auto& c : clients) failed += c.get();
  EXPECT_EQ(failed, 0);
  constexpr int kSent = kClients * kEach;
  ASSERT_TRUE(
      eventually([&] { return f.count("SELECT COUNT(*) FROM proxy_request_logs") >= before + kSent; }, 120s))
      << f.count("SELECT COUNT(*) FROM proxy_request_logs") - before << " of " << kSent << " rows";
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM proxy_request_logs"), before + kSent);
  EXPECT_EQ(
      f.count(fmt::format("SELECT COUNT(*) FROM proxy_request_logs WHERE request_id LIKE 'session:%' AND "
                          "thread_id = '{}' AND turn_id = '{}'",
                          kSession, kTurn)),
      kSent + 1);
  EXPECT_TRUE(eventually(
      [&] { return f.count("SELECT COUNT(*) FROM proxy_access_logs") - access_before >= kSent; }, 60s))
      << f.count("SELECT COUNT(*) FROM proxy_access_logs") - access_before << " of " << kSent;
  EXPECT_FALSE(log.contains("request write queue full")) << "a request write was dropped";
  EXPECT_FALSE(log.contains("写库跟不上")) << "an access-log event was dropped";
}

}  // namespace
}  // namespace larkspan::testing
