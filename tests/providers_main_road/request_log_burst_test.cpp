// A burst of Codex turns from 64 clients through the taken-over route, whole and streamed,
// each naming the same session, thread and turn as Codex does and each answered with its own
// response id, into a thread whose request log already holds tens of thousands of rows: every
// reply leaves its request-log row and its completed access-log row, and nothing is dropped.
// (Summing the thread's rows at every turn end made the writer commit a few rows a second
// here; later, a writer slower than the proxy filled the access log's bound of waiting events
// and dropped the rest, and past the write queue's bound the request rows too.)
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/runtime.hpp"
#include "database/request_writes.hpp"
#include "database/sqlite.hpp"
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
std::string codex_turn_request(bool stream = false) {
  const json::object body{
      {"model", "gpt-test"},
      {"stream", stream},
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

/// The same reply streamed: created, one text delta, completed with the usage.
MockReply streamed_answer(int n) {
  const std::string id = "resp_s" + std::to_string(n);
  const json::object created{
      {"type", "response.created"},
      {"sequence_number", 0},
      {"response", {{"id", id}, {"object", "response"}, {"status", "in_progress"}, {"model", "gpt-test"}}}};
  const json::object delta{{"type", "response.output_text.delta"},
                           {"sequence_number", 1},
                           {"item_id", "msg_1"},
                           {"output_index", 0},
                           {"content_index", 0},
                           {"delta", "done"}};
  const json::object completed{
      {"type", "response.completed"},
      {"sequence_number", 2},
      {"response",
       {{"id", id},
        {"object", "response"},
        {"status", "completed"},
        {"model", "gpt-test"},
        {"usage", {{"input_tokens", 30'000}, {"output_tokens", 300}, {"total_tokens", 30'300}}}}}};
  auto frame = [](const char* name, const json::object& data) {
    return fmt::format("event: {}\ndata: {}\n\n", name, json::serialize(data));
  };
  return MockReply::sse({frame("response.created", created), frame("response.output_text.delta", delta),
                         frame("response.completed", completed)});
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
  mock.set_handler([&](const SeenRequest& seen) {
    const int n = ++served;
    return seen.body.find("\"stream\":true") != std::string::npos ? streamed_answer(n) : whole_answer(n);
  });
  f.takeover.save_connection("Mock relay", mock.base_url() + "/v1", "sk-mock-secret");
  f.take_over();
  const auto url = f.route_url();
  auto client = http_client::Client::build({});
  ASSERT_TRUE(client);
  const auto whole = codex_turn_request(false);
  const auto streamed = codex_turn_request(true);
  ASSERT_EQ(send_turns(*client, url, whole, 1).get(), 0);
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
  const auto burst_start = f.count("SELECT MAX(created_at_ms) + 1 FROM proxy_access_logs");

  LogCapture log;
  // A burst into a thread that already holds many rows, from as many clients as a busy
  // machine runs Codex agents, half of them streaming (a row at the first bytes, its
  // completion at the end). Meanwhile another program holds the database's write lock (a
  // usage import, a backup, a database browser) until half the burst was answered: the
  // writer waits for it, the rows wait in the queue, and a queue that bounds what waits
  // drops rows.
  constexpr int kClients = 64;
  constexpr int kEach = 250;
  constexpr int kSent = kClients * kEach;  // within the 20,000 rows the access log keeps
  auto outside = database::Connection::open(f.takeover.db()->path());
  ASSERT_TRUE(outside) << outside.error().display();
  ASSERT_TRUE(outside->exec("BEGIN IMMEDIATE"));
  std::thread release_lock([&] {
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (served.load() < kSent / 2 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    (void)outside->exec("COMMIT");
  });
  std::vector<std::future<int>> clients;
  for (int c = 0; c < kClients; ++c)
    clients.push_back(send_turns(*client, url, c % 2 == 0 ? whole : streamed, kEach));
  int failed = 0;
  for (auto& c : clients) failed += c.get();
  release_lock.join();
  EXPECT_EQ(failed, 0);
  ASSERT_TRUE(
      eventually([&] { return f.count("SELECT COUNT(*) FROM proxy_request_logs") >= before + kSent; }, 300s))
      << f.count("SELECT COUNT(*) FROM proxy_request_logs") - before << " of " << kSent << " rows";
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM proxy_request_logs"), before + kSent);
  EXPECT_EQ(
      f.count(fmt::format("SELECT COUNT(*) FROM proxy_request_logs WHERE request_id LIKE 'session:%' AND "
                          "thread_id = '{}' AND turn_id = '{}'",
                          kSession, kTurn)),
      kSent + 1);
  EXPECT_EQ(
      f.count(
          "SELECT COUNT(*) FROM proxy_request_logs WHERE request_id LIKE 'session:%' AND is_streaming = 1"),
      kSent / 2);
  const auto burst_rows = fmt::format(
      "SELECT COUNT(*) FROM proxy_access_logs WHERE created_at_ms >= {} AND completed = 1 AND total_ms IS "
      "NOT "
      "NULL",
      burst_start);
  EXPECT_TRUE(eventually([&] { return f.count(burst_rows) >= kSent; }, 120s))
      << f.count(burst_rows) << " of " << kSent << " completed access-log rows";
  EXPECT_EQ(f.count(burst_rows), kSent);
  EXPECT_FALSE(log.contains("request write queue full")) << "a request write was dropped";
  EXPECT_FALSE(log.contains("写库跟不上")) << "an access-log event was dropped";
}

}  // namespace
}  // namespace larkspan::testing
