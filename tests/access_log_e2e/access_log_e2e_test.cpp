// The access log end to end: the real proxy on loopback with a mock provider and a
// real database file. Every request leaves one row (refused, unrouted and abandoned
// ones included), failover shows in it, and no row ever holds a secret.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/support/event_bus.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/proxy.hpp"
#include "providers/catalog/provider_service.hpp"
#include "support/commit_log.hpp"
#include "support/takeover/main_road_fixture.hpp"

namespace larkspan::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Sends hand-written HTTP requests to the taken-over proxy and checks what comes back, what the
// mock provider received and which rows the database holds. Each test saves a connection to a
// MockUpstream, calls take_over and gets port and token from the route URL through split_route;
// post then builds a request and send_raw delivers it. Rows can land after the reply, so tests
// wait with eventually before reading them. The provider key below is searched for in
// whole_table's dump, where it must not appear.
constexpr std::string_view kKey = "sk-access-log-secret-key";

// Port 0 with an empty token means the route URL did not have the expected shape.
struct Route {
  std::uint16_t port = 0;
  std::string token;
};

Route split_route(const std::string& url) {
  static const std::regex shape(R"(http://127\.0\.0\.1:(\d+)/u/([^/]+)/.*)");
  std::smatch m;
  EXPECT_TRUE(std::regex_match(url, m, shape)) << url;
  if (m.empty()) return {};
  return {static_cast<std::uint16_t>(std::stoi(m[1])), m[2]};
}

/// Sends raw request bytes; reads the reply unless `leave` (then closes at once).
std::string send_raw(std::uint16_t port, const std::string& request, bool leave = false) {
  // Each call has its own io_context and socket, so many threads can send at once without sharing
  // any connection state. Connecting and writing throw on failure.
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(socket, asio::buffer(request));
  // The request is fully written before the close, so the proxy can have a complete request whose
  // client is gone.
  if (leave) {
    socket.close();
    return {};
  }
  std::string reply;
  boost::system::error_code ec;
  // Reads until the peer closes, which is why post asks for "Connection: close"; a connection kept
  // open would block here. The end of the stream arrives in ec instead of as an exception, and
  // whatever was read by then is returned.
  asio::read(socket, asio::dynamic_buffer(reply), ec);
  return reply;
}

// extra_headers goes in verbatim before Content-Length, so each header in it must bring its own
// \r\n, as in "session_id: s-1\r\n". The length is computed from the body in bytes.
std::string post(std::string_view path, std::string_view body, std::string_view extra_headers = {}) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: "
      "close\r\n{}Content-Length: {}\r\n\r\n{}",
      path, extra_headers, body.size(), body);
}

// Asks for a stream, which the row of the ordinary turn must show as is_streaming = 1.
constexpr std::string_view kTurn =
    R"({"model":"gpt-test","stream":true,"input":[{"role":"user","content":"hi"}]})";

/// Every text of every row, joined.
std::string whole_table(MainRoadFixture& f) {
  // The lock is held until the function returns, as the statement is stepped under it.
  auto lock = f.takeover.db()->lock();
  auto stmt = lock->prepare("SELECT * FROM proxy_access_logs");
  EXPECT_TRUE(stmt);
  std::string all;
  // A failed step counts as the end of the rows, so an error shortens the dump instead of stopping
  // the test.
  while (stmt->step().value_or(false)) {
    // Every column is read, so a column added later is searched for secrets too. NULL becomes an
    // empty string, and the line break after each value keeps two neighbours from reading as one.
    for (int i = 0; i < stmt->column_count(); ++i)
      all += stmt->column_opt_text(i).value_or(std::nullopt).value_or("") + "\n";
  }
  return all;
}

TEST(AccessLogEndToEnd, RefusedUnroutedAndAbandonedRequestsLeaveRows) {
  MainRoadFixture f;
  MockUpstream mock;
  mock.set_reply(main_road_answer_stream());
  f.takeover.save_connection("Mock relay", mock.base_url() + "/v1", std::string(kKey));
  f.take_over();
  const auto route = split_route(f.route_url());

  // A wrong token in the path: 401, refused by the access control.
  send_raw(route.port, post("/u/not-the-token/v1/responses?api_key=sk-query-secret", kTurn));
  // ASSERT rather than EXPECT: the queries that follow all read this row and would tell nothing
  // without it.
  ASSERT_TRUE(eventually(
      [&] { return f.count("SELECT COUNT(*) FROM proxy_access_logs WHERE status_code = 401") == 1; }));
  EXPECT_EQ(f.text("SELECT rejected_reason FROM proxy_access_logs WHERE status_code = 401"),
            "local proxy authentication required");
  // NULL says the request was refused before any route was looked up. A request that was let in
  // but matched no route has 0 instead, as the next case shows.
  EXPECT_EQ(f.count("SELECT route_matched IS NULL FROM proxy_access_logs WHERE status_code = 401"), 1);
  // The /u/ prefix and its token segment are cut from the path before it is stored, even though
  // this token was wrong.
  EXPECT_EQ(f.text("SELECT path FROM proxy_access_logs WHERE status_code = 401"), "/v1/responses");
  // The parameter's name stays readable and only its value is replaced.
  EXPECT_EQ(f.text("SELECT query FROM proxy_access_logs WHERE status_code = 401"), "api_key=<redacted>");
  // A whole reply's row is stored complete: written, its bytes and its time.
  EXPECT_EQ(f.count("SELECT completed FROM proxy_access_logs WHERE status_code = 401"), 1);
  EXPECT_GT(f.count("SELECT response_bytes FROM proxy_access_logs WHERE status_code = 401"), 0);
  EXPECT_EQ(f.count("SELECT total_ms >= headers_ms FROM proxy_access_logs WHERE status_code = 401"), 1);

  // A path no route serves.
  send_raw(route.port, post(fmt::format("/u/{}/v1/nowhere", route.token), "{}"));
  ASSERT_TRUE(eventually(
      [&] { return f.count("SELECT COUNT(*) FROM proxy_access_logs WHERE path = '/v1/nowhere'") == 1; }));
  EXPECT_EQ(f.count("SELECT route_matched FROM proxy_access_logs WHERE path = '/v1/nowhere'"), 0);
  // The token in the path was accepted, so this request got past the access control and failed
  // only at routing.
  EXPECT_EQ(f.text("SELECT auth_source FROM proxy_access_logs WHERE path = '/v1/nowhere'"), "path");

  // A path that repeats the route token: neither the reply nor the row holds it.
  const auto repeated =
      send_raw(route.port, post(fmt::format("/u/{}/x/{}/y", route.token, route.token), "{}"));
  EXPECT_NE(repeated.find(" 404 "), std::string::npos) << repeated;
  EXPECT_EQ(repeated.find(route.token), std::string::npos) << repeated;
  ASSERT_TRUE(eventually(
      [&] { return f.count("SELECT COUNT(*) FROM proxy_access_logs WHERE path LIKE '/x/%/y'") == 1; }));
  // The first token goes with the /u/ prefix. The repeated one sits in the remaining path, where
  // it is replaced by a marker while the segments around it stay.
  EXPECT_EQ(f.text("SELECT path FROM proxy_access_logs WHERE path LIKE '/x/%/y'"),
            "/x/lkdev_rtk_<redacted>/y");

  // A client that leaves while the provider is still thinking.
  auto slow = main_road_answer_stream();
  // The provider stays silent for 1.5 seconds, so the client, which closes right after writing, is
  // gone before any response head exists.
  slow.delay_before_head = 1500ms;
  mock.set_reply(slow);
  send_raw(route.port, post(fmt::format("/u/{}/v1/responses", route.token), kTurn), true);
  ASSERT_TRUE(eventually(
      [&] { return f.count("SELECT COUNT(*) FROM proxy_access_logs WHERE status_code = 499") == 1; }));
  EXPECT_EQ(f.text("SELECT error_message FROM proxy_access_logs WHERE status_code = 499"),
            "客户端在响应发出前断开连接");
  EXPECT_EQ(f.count("SELECT completed FROM proxy_access_logs WHERE status_code = 499"), 0);
  // No head was ever sent, so both times hold the same value. In SQL a comparison with NULL gives
  // NULL, so a result of 1 also proves that both were stored.
  EXPECT_EQ(f.count("SELECT headers_ms = total_ms FROM proxy_access_logs WHERE status_code = 499"), 1);

  // An ordinary streamed turn: one row, completed, with its bytes.
  mock.set_reply(main_road_answer_stream());
  // The client's bearer value is there to be looked for in the table dump at the end.
  const auto answer = send_raw(
      route.port,
      post(fmt::format("/u/{}/v1/responses", route.token), kTurn,
           "x-codex-turn-id: turn-1\r\noriginator: codex_exec\r\nAuthorization: Bearer sk-client\r\n"));
  ASSERT_NE(answer.find(kMainRoadAnswer), std::string::npos) << answer;
  // Waits for completed = 1 and not just for the status, because a row can be written before its
  // completion arrives and would then still lack its byte count and total time.
  ASSERT_TRUE(eventually([&] {
    return f.count("SELECT COUNT(*) FROM proxy_access_logs WHERE status_code = 200 AND completed = 1") == 1;
  }));
  EXPECT_EQ(f.count("SELECT is_streaming FROM proxy_access_logs WHERE status_code = 200"), 1);
  EXPECT_EQ(f.count("SELECT attempts FROM proxy_access_logs WHERE status_code = 200"), 1);
  EXPECT_EQ(f.text("SELECT turn_id FROM proxy_access_logs WHERE status_code = 200"), "turn-1");
  EXPECT_EQ(f.text("SELECT request_model FROM proxy_access_logs WHERE status_code = 200"), "gpt-test");
  EXPECT_GT(f.count("SELECT response_bytes FROM proxy_access_logs WHERE status_code = 200"), 100);

  // Dumped last, so the search covers the refused, unrouted, token-repeating, abandoned and
  // ordinary requests together. It looks for the route token, the provider key, the query value
  // and the client's bearer value.
  const auto all = whole_table(f);
  EXPECT_EQ(all.find(route.token), std::string::npos);
  EXPECT_EQ(all.find(kKey), std::string::npos);
  EXPECT_EQ(all.find("sk-query-secret"), std::string::npos);
  EXPECT_EQ(all.find("sk-client"), std::string::npos);
}

// Many clients at once through the taken-over proxy: each request's access-log row, request-log
// row and provider-health row are committed in one transaction, together with other requests'.
TEST(AccessLogEndToEnd, EachRequestsRowsCommitInOneTransactionWithOtherRequests) {
  MainRoadFixture f;
  MockUpstream mock;
  // Each reply has its own id (the request log keys its rows by it): the client's session.
  std::atomic<int> unnamed{0};
  mock.set_handler([&unnamed](const SeenRequest& seen) {
    // A request without a session gets a numbered name, so two replies never share an id. The
    // counter is atomic because handler calls may overlap.
    const auto session = seen.header("session_id").value_or("none-" + std::to_string(++unnamed));
    return MockReply::json(
        200,
        fmt::format(
            R"({{"id":"resp_{}","object":"response","status":"completed","output":[],"usage":{{"input_tokens":3,"output_tokens":1,"total_tokens":4}}}})",
            session));
  });
  f.takeover.save_connection("Mock relay", mock.base_url() + "/v1", std::string(kKey));
  f.take_over();
  const auto route = split_route(f.route_url());
  // Starts recording after the setup and before the first request, so that the requests' writes
  // are seen.
  const CommitLog commits(f.takeover.db());

  constexpr int kRequests = 48;
  std::vector<std::future<std::string>> answers;
  for (int n = 0; n < kRequests; ++n) {
    // launch::async gives each request its own thread; a deferred launch would send them one by
    // one in the get() loop below. n is captured by value because it changes while the threads
    // start.
    answers.push_back(std::async(std::launch::async, [&route, n] {
      return send_raw(route.port, post(fmt::format("/u/{}/v1/responses", route.token),
                                       R"({"model":"gpt-test","input":[{"role":"user","content":"hi"}]})",
                                       fmt::format("session_id: s-{}\r\n", n)));
    }));
  }
  for (auto& answer : answers) ASSERT_NE(answer.get().find(" 200 "), std::string::npos);
  // Both logs must be complete before their rows are matched up. On failure the message lists the
  // sessions found in each, which shows the requests that are missing.
  ASSERT_TRUE(eventually([&] {
    return f.count("SELECT COUNT(*) FROM proxy_request_logs WHERE request_id LIKE '%resp_s-%'") ==
               kRequests &&
           f.count("SELECT COUNT(*) FROM proxy_access_logs WHERE session_id LIKE 's-%' AND completed = 1") ==
               kRequests;
  }))
      << f.text(
             "SELECT group_concat(request_id || '=' || COALESCE(session_id, '-'), ' ') FROM "
             "proxy_request_logs")
      << "\n"
      << f.text(
             "SELECT group_concat(COALESCE(session_id, '-') || '/' || COALESCE(completed, '-'), ' ') FROM "
             "proxy_access_logs");

  // Row id -> session of both logs, and what each transaction committed.
  auto sessions_of = [&](const std::string& sql) {
    // Keyed by row id because the commit log identifies a write by table and row id, not by
    // session.
    std::map<std::int64_t, std::string> sessions;
    auto lock = f.takeover.db()->lock();
    auto stmt = lock->prepare(sql);
    EXPECT_TRUE(stmt);
    while (stmt && stmt->step().value_or(false)) {
      sessions[stmt->column_int(0).value_or(-1)] =
          stmt->column_opt_text(1).value_or(std::nullopt).value_or("");
    }
    return sessions;
  };
  const auto access_sessions = sessions_of("SELECT id, session_id FROM proxy_access_logs");
  // Cuts the session out of the request id: instr gives the 1-based position of 'resp_' and 5 is
  // its length. For "resp_s-7" that is 1 + 5 = 6, and the text from there is "s-7".
  const auto request_sessions =
      sessions_of("SELECT rowid, substr(request_id, instr(request_id, 'resp_') + 5) FROM proxy_request_logs");
  std::map<std::string, std::size_t> access_commit;
  std::map<std::string, std::size_t> request_commit;
  std::map<std::size_t, int> access_rows_in;
  std::map<std::size_t, int> health_rows_in;
  for (const auto& insert : commits.writes()) {
    // Health writes are counted whether they insert or update, so this branch must come before the
    // one that skips updates.
    if (insert.table == "provider_health") {
      // The health row is inserted once and updated in place from then on.
      ++health_rows_in[insert.transaction];
    } else if (insert.updated) {
      // Only the insert decides which transaction a log row belongs to; a completion may update
      // the row in a later one.
      continue;
    } else if (insert.table == "proxy_access_logs" && access_sessions.contains(insert.rowid)) {
      access_commit[access_sessions.at(insert.rowid)] = insert.transaction;
      ++access_rows_in[insert.transaction];
    } else if (insert.table == "proxy_request_logs" && request_sessions.contains(insert.rowid)) {
      request_commit[request_sessions.at(insert.rowid)] = insert.transaction;
    }
  }
  // The maps are keyed by session, so 48 entries mean that each request has its own. A duplicate
  // session would collapse into one entry and fail here.
  ASSERT_EQ(access_commit.size(), static_cast<std::size_t>(kRequests));
  ASSERT_EQ(request_commit.size(), static_cast<std::size_t>(kRequests));
  for (const auto& [session, transaction] : access_commit) {
    // Both inserts of a session must carry the same transaction number.
    EXPECT_EQ(request_commit[session], transaction) << session;
  }
  // The health row went with the requests' other rows, and the successes of the provider that
  // waited together were written once (the last in the place of the first).
  int health_writes = 0;
  for (const auto& [transaction, writes] : health_rows_in) {
    health_writes += writes;
    // A transaction with a health write must also hold an access-log insert, so health is not
    // committed on its own.
    EXPECT_TRUE(access_rows_in.contains(transaction)) << transaction;
  }
  // Guards the loop above, which would pass without checking anything if no health write had been
  // recorded.
  EXPECT_GE(health_writes, 1);
  // One write per request would give 48; fewer means that some were merged while waiting.
  EXPECT_LT(health_writes, kRequests);
  // Requests of one interval share a commit.
  EXPECT_LT(access_rows_in.size(), static_cast<std::size_t>(kRequests));
}

TEST(AccessLogEndToEnd, FailoverShowsBothSendsAndTheServingProvider) {
  MainRoadFixture f;
  MockUpstream failing;
  failing.set_reply(MockReply::json(503, R"({"error":{"message":"overloaded"}})"));
  MockUpstream healthy;
  healthy.set_reply(main_road_answer_stream());
  f.takeover.save_connection("First relay", failing.base_url() + "/v1", std::string(kKey));
  auto& db = *f.takeover.db();
  auto first = database::dao::providers::get_current_provider_id(db, "codex");
  // Two checks in one: that the lookup succeeded and that it found a provider.
  ASSERT_TRUE(first && *first);
  auto stored = database::dao::providers::get_provider_by_id(db, **first, "codex");
  ASSERT_TRUE(stored && *stored);
  // A copy of the first provider, so both differ only in id, name and the address replaced below.
  app_config::Provider second = **stored;
  second.id = "second-relay";
  second.name = "Second relay";
  std::string config(second.settings_config.at("config").as_string());
  const auto at = config.find(failing.base_url());
  ASSERT_NE(at, std::string::npos);
  // Only the base address is swapped inside the config text. Whatever surrounds it stays as saved
  // for the first provider.
  config.replace(at, failing.base_url().size(), healthy.base_url());
  second.settings_config.as_object()["config"] = config;
  ASSERT_TRUE(providers::catalog::add_provider(f.takeover.service(), second));
  // The failing provider is queued first, so that the healthy one is reached only by failover.
  ASSERT_TRUE(database::dao::providers::add_to_failover_queue(db, "codex", **first));
  ASSERT_TRUE(database::dao::providers::add_to_failover_queue(db, "codex", second.id));
  auto app = database::dao::proxy::get_app_proxy_config(db, "codex");
  ASSERT_TRUE(app);
  // The queue is paired with this switch, and both are stored before take_over.
  app->auto_failover_enabled = true;
  ASSERT_TRUE(database::dao::proxy::update_app_proxy_config(db, *app));
  f.take_over();
  const auto route = split_route(f.route_url());
  // Created before the request, so that the provider switch it causes cannot be missed.
  EventRecorder events;

  const auto answer = send_raw(route.port, post(fmt::format("/u/{}/v1/responses", route.token), kTurn));
  ASSERT_NE(answer.find(kMainRoadAnswer), std::string::npos) << answer;
  ASSERT_TRUE(
      eventually([&] { return f.count("SELECT COUNT(*) FROM proxy_access_logs WHERE completed = 1") == 1; }));
  // Serving from the second provider makes it the current one in a detached task; it must
  // end before the fixture takes the home and the service away.
  ASSERT_TRUE(eventually([&] { return events.named("provider-switched").size() == 1; }));
  // One request only: the proxy moved on after the 503 without trying the same provider again.
  EXPECT_EQ(failing.request_count(), 1u);
  // The failed send and the one that served are counted in a single row, not in two.
  EXPECT_EQ(f.count("SELECT attempts FROM proxy_access_logs WHERE status_code = 200"), 2);
  EXPECT_EQ(f.text("SELECT provider_id FROM proxy_access_logs WHERE status_code = 200"), "second-relay");
  // The 503 of the first provider leaves no error in the row, since the request as a whole
  // succeeded.
  EXPECT_EQ(f.count("SELECT error_message IS NULL FROM proxy_access_logs WHERE status_code = 200"), 1);
  EXPECT_NE(f.text("SELECT upstream FROM proxy_access_logs WHERE status_code = 200").find(healthy.base_url()),
            std::string::npos);
  EXPECT_EQ(whole_table(f).find(kKey), std::string::npos);
}

// With privacy mode on, Codex's usage-analytics upload is answered here with {} and never
// leaves the computer; its row says so.
TEST(AccessLogEndToEnd, AnalyticsKeptLocalSaysSoInItsRow) {
  MainRoadFixture f;
  MockUpstream mock;
  mock.set_reply(main_road_answer_stream());
  f.takeover.save_connection("Mock relay", mock.base_url() + "/v1", std::string(kKey));
  f.take_over();
  // Switched on after the takeover, so the setting has to reach a proxy that is already in place.
  ASSERT_TRUE(f.takeover.invoke("privacy_mode_save", boost::json::object{{"enabled", true}}).ok);
  const auto route = split_route(f.route_url());
  const auto reply = send_raw(
      route.port, post("/u/" + route.token + "/backend-api/codex/analytics-events", R"({"events":[1]})"));
  EXPECT_NE(reply.find("200 OK"), std::string::npos) << reply;
  // The header block must be followed by exactly the two bytes {} and nothing else.
  EXPECT_TRUE(reply.ends_with("\r\n\r\n{}")) << reply;
  ASSERT_TRUE(eventually([&] {
    return f.count(
               "SELECT COUNT(*) FROM proxy_access_logs WHERE path = '/backend-api/codex/analytics-events'") ==
           1;
  }));
  const std::string where = " FROM proxy_access_logs WHERE path = '/backend-api/codex/analytics-events'";
  // The reason is filled in although the client sees status 200, so the status alone does not tell
  // a local answer from a forwarded one.
  EXPECT_EQ(f.text("SELECT rejected_reason" + where), "已在本机拦截使用统计，未发送给 OpenAI。");
  EXPECT_EQ(f.count("SELECT status_code" + where), 200);
  // Nothing was sent: no attempt is recorded.
  EXPECT_EQ(f.count("SELECT attempts IS NULL" + where), 1);
  EXPECT_EQ(f.count("SELECT upstream IS NULL" + where), 1);
  // The mock had a reply ready and would have answered; zero requests shows that it was never
  // asked.
  EXPECT_EQ(mock.request_count(), 0u);
}

}  // namespace
}  // namespace larkspan::testing

namespace larkspan::testing {
namespace {

TEST(CompactionEndToEnd, ChatProviderCompactsLocallyAndTheItemReplaysAsAUserMessage) {
  MainRoadFixture f;
  MockUpstream mock;
  mock.set_reply(MockReply::chat_json("Progress: tests pass. Next: ship."));
  // The last argument makes this a chat provider, so what it receives carries "messages" instead
  // of a Responses "input".
  f.takeover.save_connection("Chat relay", mock.base_url() + "/v1", std::string(kKey), "openai_chat");
  f.take_over();
  const auto route = split_route(f.route_url());
  // Three kinds of history: a user message, an assistant answer and a function call. Only the user
  // message should come back as it is.
  const std::string compact_body =
      R"({"model":"gpt-test","input":[{"role":"user","content":"build it"},)"
      R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"done"}]},)"
      R"({"type":"function_call","call_id":"c1","name":"shell","arguments":"{}"}]})";
  auto reply =
      send_raw(route.port, post(fmt::format("/u/{}/v1/responses/compact", route.token), compact_body));
  ASSERT_NE(reply.find("HTTP/1.1 200"), std::string::npos) << reply;
  // Skips the four bytes of the blank line that ends the headers. The rest is parsed as one JSON
  // document, so the body must not arrive in chunks.
  auto json_text = reply.substr(reply.find("\r\n\r\n") + 4);
  auto out = boost::json::parse(json_text).as_object();
  const auto& items = out.at("output").as_array();
  // The user message and the compaction item. The assistant answer and the function call have no
  // item of their own in the output.
  ASSERT_EQ(items.size(), 2u) << json_text;
  EXPECT_EQ(items[0].at("content"), "build it");
  const auto& item = items[1].as_object();
  EXPECT_TRUE(std::regex_match(std::string(item.at("id").as_string()), std::regex("cmp_[0-9a-f]{32}")));
  const std::string blob(item.at("encrypted_content").as_string());
  // The prefix marks a blob made by the proxy itself and is what the later checks look for.
  EXPECT_TRUE(blob.starts_with("lkz1."));
  // The compaction took a single call to the provider, and that call carried the summary
  // instructions.
  ASSERT_EQ(mock.request_count(), 1u);
  EXPECT_NE(mock.requests()[0].body.find("CONTEXT CHECKPOINT COMPACTION"), std::string::npos);

  // The item sent back as history reaches the provider as a user message holding the summary.
  mock.set_reply(MockReply::chat_json("ok"));
  // The item is sent back exactly as received, the way a client replays its history.
  const std::string next = R"({"model":"gpt-test","input":[)" + boost::json::serialize(item) +
                           R"(,{"role":"user","content":"go on"}]})";
  reply = send_raw(route.port, post(fmt::format("/u/{}/v1/responses", route.token), next));
  ASSERT_NE(reply.find("HTTP/1.1 200"), std::string::npos) << reply;
  ASSERT_EQ(mock.request_count(), 2u);
  auto sent = boost::json::parse(mock.requests()[1].body).as_object();
  bool found = false;
  // Looks through all messages, so the test does not depend on where the summary is placed.
  // Content that is missing or not a string is passed over.
  for (const auto& m : sent.at("messages").as_array()) {
    const auto* content = m.as_object().if_contains("content");
    if (m.at("role") == "user" && content && content->is_string() &&
        std::string_view(content->as_string()).find("Progress: tests pass. Next: ship.") !=
            std::string_view::npos) {
      found = true;
    }
  }
  EXPECT_TRUE(found) << mock.requests()[1].body;
  // The provider gets the readable summary and never the blob, which it could not interpret.
  EXPECT_EQ(mock.requests()[1].body.find("lkz1."), std::string::npos);

  // A turn that ends with a compaction trigger is answered as a Responses stream of three events.
  mock.set_reply(MockReply::chat_json("Trigger summary."));
  const std::string trigger =
      R"({"model":"gpt-test","stream":true,"input":[{"role":"user","content":"build it"},)"
      R"({"type":"compaction_trigger"}]})";
  reply = send_raw(route.port, post(fmt::format("/u/{}/v1/responses", route.token), trigger));
  ASSERT_NE(reply.find("HTTP/1.1 200"), std::string::npos) << reply;
  EXPECT_NE(reply.find("text/event-stream"), std::string::npos) << reply;
  const auto created = reply.find("event: response.created");
  const auto done = reply.find("event: response.output_item.done");
  const auto completed = reply.find("event: response.completed");
  // npos is the largest value, so a missing created or done event already fails a comparison. A
  // missing completed event would pass done < completed, and therefore needs its own check.
  EXPECT_TRUE(created != std::string::npos && created < done && done < completed &&
              completed != std::string::npos)
      << reply;
  EXPECT_NE(reply.find(R"("encrypted_content":"lkz1.)"), std::string::npos) << reply;
  ASSERT_EQ(mock.request_count(), 3u);
  // The trigger is an instruction to the proxy and must be taken out before the provider is
  // called.
  EXPECT_EQ(mock.requests()[2].body.find("compaction_trigger"), std::string::npos);

  // A summary call the provider refuses ends in the compaction error.
  mock.set_reply(MockReply::json(503, R"({"error":{"message":"overloaded"}})"));
  reply = send_raw(route.port, post(fmt::format("/u/{}/v1/responses/compact", route.token), compact_body));
  // The provider's 503 is not passed through; the client gets a 400 with the proxy's own error
  // code.
  EXPECT_NE(reply.find("HTTP/1.1 400"), std::string::npos) << reply;
  EXPECT_NE(reply.find("larkspan_compaction_failed"), std::string::npos) << reply;
}

}  // namespace
}  // namespace larkspan::testing
