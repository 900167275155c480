// The main road end to end: a custom connection saved through the commands, Codex
// taken over, a streamed Responses request on the route written into config.toml
// relayed from a mock provider, its priced row in the request log and the turn-cost
// notice; then failover to the second provider with one "provider-switched".
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "base/runtime/runtime.hpp"
#include "base/support/event_bus.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/proxy.hpp"
#include "net/http_client/http_client.hpp"
#include "providers/catalog/provider_service.hpp"
#include "proxy/core/json_canonical.hpp"
#include "support/log_capture.hpp"
#include "support/takeover/main_road_fixture.hpp"
#include "support/takeover/provider_road.hpp"

namespace larkspan::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr std::string_view kThread = "0b6a3c1e-5d2f-4a8b-9c7d-1e2f3a4b5c6d";

using Answer = RoadAnswer;

/// A POST of `body` to `path` on the taken-over route.
Answer post(const std::string& route_url, std::string_view path, std::string body,
            const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  http_client::Request request;
  request.method = "POST";
  request.url = route_url + std::string(path);
  request.headers.append("content-type", "application/json");
  request.headers.append("x-codex-thread-id", std::string(kThread));
  request.headers.append("x-codex-turn-id", "turn-1");
  for (const auto& [name, value] : headers) request.headers.append(name, value);
  request.body = std::move(body);
  request.total_timeout = 30s;
  return send_for_answer(std::move(request));
}

/// A streamed Responses request of one user turn on the taken-over route.
Answer stream_request(const std::string& route_url) {
  return post(route_url, "/responses",
              R"({"model":"gpt-test","stream":true,"input":[{"role":"user","content":"hi"}]})");
}

TEST(MainRoad, StreamedResponsesReachTheClientAndLandPricedInTheRequestLog) {
  MainRoadFixture f;
  EventRecorder events;
  MockUpstream mock;
  mock.set_reply(main_road_answer_stream());
  f.takeover.save_connection("Mock relay", mock.base_url() + "/v1", "sk-mock-secret");
  f.take_over();
  const auto url = f.route_url();
  ASSERT_NE(url.find("/u/"), std::string::npos) << url;

  auto answer = stream_request(url);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_NE(answer.body.find("response.created"), std::string::npos) << answer.body;
  EXPECT_NE(answer.body.find(kMainRoadAnswer), std::string::npos) << answer.body;
  EXPECT_NE(answer.body.find("response.completed"), std::string::npos) << answer.body;
  ASSERT_EQ(mock.request_count(), 1u);
  EXPECT_EQ(mock.requests()[0].header("authorization").value_or(""), "Bearer sk-mock-secret");

  ASSERT_TRUE(eventually([&] { return f.count("SELECT COUNT(*) FROM proxy_request_logs") == 1; }));
  EXPECT_EQ(f.text("SELECT model FROM proxy_request_logs"), "gpt-test");
  EXPECT_EQ(f.count("SELECT input_tokens FROM proxy_request_logs"), 100000);
  EXPECT_EQ(f.count("SELECT output_tokens FROM proxy_request_logs"), 10000);
  // 100000 x 1.25 + 10000 x 10 per million tokens
  EXPECT_EQ(
      f.count("SELECT CAST(ROUND(CAST(total_cost_usd AS REAL) * 1000) AS INTEGER) FROM proxy_request_logs"),
      225)
      << f.text("SELECT total_cost_usd FROM proxy_request_logs");
  ASSERT_TRUE(eventually([&] { return !events.named("turn-cost").empty(); }));
  const auto turn = events.named("turn-cost").front().payload;
  EXPECT_EQ(turn.at("threadId").as_string(), kThread) << json::serialize(turn);
}

// A body that is JSON but not an object is forwarded as it came: the route token already
// authenticated the caller, and the provider judges the request.
TEST(MainRoad, ChatBodiesThatAreNotOneObjectAreForwardedUnchanged) {
  MainRoadFixture f;
  MockUpstream mock;
  mock.set_reply(MockReply::json(400, R"({"error":{"message":"expected an object"}})"));
  f.takeover.save_connection("Mock relay", mock.base_url() + "/v1", "sk-mock-secret");
  f.take_over();
  const auto url = f.route_url();
  const char* bodies[] = {"[1,2]", "[{\"role\":\"user\",\"content\":\"hi\"}]", "\"x\"", "123"};
  for (const char* body : bodies) {
    const auto before = mock.request_count();
    auto answer = post(url, "/chat/completions", body);
    EXPECT_GE(answer.status, 400) << body << ": " << answer.body;
    ASSERT_EQ(mock.request_count(), before + 1) << body;
    const auto seen = mock.requests().back();
    EXPECT_EQ(json::parse(seen.body), json::parse(body)) << seen.body;
    EXPECT_NE(seen.target.find("/chat/completions"), std::string::npos) << seen.target;
  }
}

// Headers the client names in Connection are hop-by-hop: they end at the proxy and never
// travel to the provider, whichever letter case they are named in.
TEST(MainRoad, HeadersNamedInConnectionNeverReachTheProvider) {
  MainRoadFixture f;
  MockUpstream mock;
  mock.set_reply(main_road_answer_stream());
  f.takeover.save_connection("Mock relay", mock.base_url() + "/v1", "sk-mock-secret");
  f.take_over();
  const auto answer = post(f.route_url(), "/responses",
                           R"({"model":"gpt-test","stream":true,"input":[{"role":"user","content":"hi"}]})",
                           {{"Connection", "keep-alive, X-Secret-Hop ,x-other-hop"},
                            {"x-secret-hop", "s"},
                            {"X-Other-Hop", "o"},
                            {"x-kept", "k"}});
  EXPECT_EQ(answer.status, 200) << answer.body;
  ASSERT_EQ(mock.request_count(), 1u);
  const auto seen = mock.requests().front();
  EXPECT_EQ(seen.header_count("x-secret-hop"), 0u);
  EXPECT_EQ(seen.header_count("x-other-hop"), 0u);
  EXPECT_EQ(seen.header("x-kept"), "k") << "an ordinary header travels";
}

// The provider reads the header names Codex wrote: the proxy compares names without case, and
// its request to a provider added by the user gives them back the client's spelling.
TEST(MainRoad, TheProviderReadsHeaderNamesAsTheClientSpelledThem) {
  MainRoadFixture f;
  MockUpstream mock;
  mock.set_reply(main_road_answer_stream());
  f.takeover.save_connection("Mock relay", mock.base_url() + "/v1", "sk-mock-secret");
  f.take_over();
  const auto answer =
      post(f.route_url(), "/responses",
           R"({"model":"gpt-test","stream":true,"input":[{"role":"user","content":"hi"}]})",
           {{"User-Agent", "codex_cli_rs/0.1"}, {"X-Custom-Trace", "t1"}, {"OpenAI-Beta", "b"}});
  EXPECT_EQ(answer.status, 200) << answer.body;
  ASSERT_EQ(mock.request_count(), 1u);
  const auto seen = mock.requests().front();
  std::vector<std::string> names;
  for (const auto& [name, value] : seen.headers) names.push_back(name);
  for (const char* spelled : {"User-Agent", "X-Custom-Trace", "OpenAI-Beta", "content-type"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), spelled), names.end())
        << spelled << " in " << fmt::format("{}", fmt::join(names, ", "));
  }
  EXPECT_EQ(seen.header("user-agent"), "codex_cli_rs/0.1");
}

TEST(MainRoad, FailoverServesFromTheSecondProviderAndSwitchesOnce) {
  MainRoadFixture f;
  EventRecorder events;
  MockUpstream failing;
  failing.set_reply(MockReply::json(503, R"({"error":{"message":"overloaded"}})"));
  MockUpstream healthy;
  healthy.set_reply(main_road_answer_stream());
  f.takeover.save_connection("First relay", failing.base_url() + "/v1", "sk-first");
  auto& db = *f.takeover.db();

  auto first = database::dao::providers::get_current_provider_id(db, "codex");
  ASSERT_TRUE(first && *first);
  auto stored = database::dao::providers::get_provider_by_id(db, **first, "codex");
  ASSERT_TRUE(stored && *stored);
  app_config::Provider second = **stored;
  second.id = "second-relay";
  second.name = "Second relay";
  std::string config(second.settings_config.at("config").as_string());
  const auto at = config.find(failing.base_url());
  ASSERT_NE(at, std::string::npos) << config;
  config.replace(at, failing.base_url().size(), healthy.base_url());
  second.settings_config.as_object()["config"] = config;
  ASSERT_TRUE(providers::catalog::add_provider(f.takeover.service(), second));
  ASSERT_TRUE(database::dao::providers::add_to_failover_queue(db, "codex", **first));
  ASSERT_TRUE(database::dao::providers::add_to_failover_queue(db, "codex", second.id));
  auto app = database::dao::proxy::get_app_proxy_config(db, "codex");
  ASSERT_TRUE(app);
  app->auto_failover_enabled = true;
  ASSERT_TRUE(database::dao::proxy::update_app_proxy_config(db, *app));
  f.take_over();
  std::atomic<int> tray_refreshes{0};
  f.takeover.service().attach_shell([&tray_refreshes] { ++tray_refreshes; });

  auto answer = stream_request(f.route_url());
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_NE(answer.body.find(kMainRoadAnswer), std::string::npos) << answer.body;
  EXPECT_GE(failing.request_count(), 1u);
  EXPECT_EQ(healthy.request_count(), 1u);

  auto failover_switches = [&] {
    std::vector<json::value> found;
    for (const auto& e : events.named("provider-switched")) {
      const auto* source = e.payload.as_object().if_contains("source");
      if (source && source->is_string() && source->as_string() == "failover") found.push_back(e.payload);
    }
    return found;
  };
  ASSERT_TRUE(eventually([&] { return !failover_switches().empty(); }));
  ASSERT_TRUE(eventually([&] {
    auto current = database::dao::providers::get_current_provider_id(db, "codex");
    return current && *current && **current == second.id;
  }));
  std::this_thread::sleep_for(300ms);  // a second notice would come from the same switch task
  const auto switches = failover_switches();
  ASSERT_EQ(switches.size(), 1u);
  EXPECT_EQ(switches[0].at("providerId").as_string(), second.id);
  EXPECT_EQ(switches[0].at("appType").as_string(), "codex");
  ASSERT_TRUE(eventually(
      [&] { return f.count("SELECT COUNT(*) FROM proxy_request_logs WHERE status_code = 200") == 1; }));
  EXPECT_EQ(f.text("SELECT provider_id FROM proxy_request_logs WHERE status_code = 200"), second.id);
  // Codex's live configuration follows the switch to the second provider.
  EXPECT_NE(f.takeover.config().find("/u/"), std::string::npos);
  // The tray is asked to show the new provider at once.
  EXPECT_GE(tray_refreshes.load(), 1);
}

// The user moves the provider to another address through the provider commands: the very next
// request on the same route goes there, with that address's Host header.
TEST(MainRoad, AnEditOfTheProvidersAddressIsSeenByTheNextRequest) {
  MainRoadFixture f;
  MockUpstream before;
  before.set_reply(main_road_answer_stream());
  MockUpstream after;
  after.set_reply(main_road_answer_stream());
  f.takeover.save_connection("Mock relay", before.base_url() + "/v1", "sk-mock-secret");
  f.take_over();
  auto& db = *f.takeover.db();
  const auto host_of = [](const std::string& base_url) { return base_url.substr(base_url.find("://") + 3); };

  auto first = stream_request(f.route_url());
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(before.request_count(), 1u);
  EXPECT_EQ(before.requests()[0].header("host"), host_of(before.base_url()));

  auto current = database::dao::providers::get_current_provider_id(db, "codex");
  ASSERT_TRUE(current && *current);
  auto stored = database::dao::providers::get_provider_by_id(db, **current, "codex");
  ASSERT_TRUE(stored && *stored);
  app_config::Provider moved = **stored;
  std::string config(moved.settings_config.at("config").as_string());
  const auto at = config.find(before.base_url());
  ASSERT_NE(at, std::string::npos) << config;
  config.replace(at, before.base_url().size(), after.base_url());
  moved.settings_config.as_object()["config"] = config;
  ASSERT_TRUE(providers::catalog::update_provider(f.takeover.service(), std::nullopt, moved));

  auto second = stream_request(f.route_url());
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(before.request_count(), 1u);
  ASSERT_EQ(after.request_count(), 1u);
  EXPECT_EQ(after.requests()[0].header("host"), host_of(after.base_url()));
}

// The address the user saved may carry a query (an API version a gateway asks for): every
// endpoint goes after its path, the query kept after the endpoint, the client's own query
// after it.
TEST(MainRoad, ASavedAddressWithAQueryIsAskedAtItsEndpointWithTheQueryKept) {
  MainRoadFixture f;
  MockUpstream mock;
  mock.set_handler([](const SeenRequest& seen) {
    if (seen.target.find("/chat/completions") != std::string::npos) return MockReply::chat_json();
    if (seen.target.find("/messages") != std::string::npos) return MockReply::anthropic_json();
    return MockReply::responses_json();
  });
  struct Row {
    std::string_view format, address, client_path, target;
  };
  const Row rows[] = {
      {"openai_responses", "/v1?api-version=1", "/responses", "/v1/responses?api-version=1"},
      {"openai_responses", "/v1/?api-version=1", "/responses", "/v1/responses?api-version=1"},
      {"openai_responses", "/v1?api-version=1", "/responses?trace=on",
       "/v1/responses?api-version=1&trace=on"},
      {"openai_chat", "/v1?api-version=1", "/responses", "/v1/chat/completions?api-version=1"},
      {"openai_chat", "/v1/?api-version=1", "/responses?trace=on",
       "/v1/chat/completions?api-version=1&trace=on"},
      {"anthropic", "/v1?api-version=1", "/responses", "/v1/messages?api-version=1"},
      {"anthropic", "?api-version=1", "/responses", "/v1/messages?api-version=1"},
  };
  bool taken_over = false;
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{} {} {}", row.format, row.address, row.client_path));
    f.takeover.save_connection("Mock relay", mock.base_url() + std::string(row.address), "sk-mock-secret",
                               row.format);
    if (!std::exchange(taken_over, true)) f.take_over();
    const auto before = mock.request_count();
    const auto answer = post(f.route_url(), row.client_path,
                             R"({"model":"gpt-test","input":[{"role":"user","content":"hi"}]})");
    EXPECT_EQ(answer.status, 200) << answer.body;
    ASSERT_EQ(mock.request_count(), before + 1);
    EXPECT_EQ(mock.requests().back().target, row.target);
  }
}

// A request that fails before any reply is relayed gets the same turn facts in its
// request-log row as a served one: the thread from the body first, the turn, the
// project folder from the prompt's <cwd>, and the session.
TEST(MainRoad, FailedRequestsLogTheTurnFactsOfServedOnes) {
  MainRoadFixture f;
  MockUpstream mock;
  mock.set_reply(MockReply::json(503, R"({"error":{"message":"overloaded"}})"));
  f.takeover.save_connection("Mock relay", mock.base_url() + "/v1", "sk-mock-secret");
  f.take_over();
  const std::string body =
      R"({"model":"gpt-test","stream":true,"prompt_cache_key":"thread-from-body","input":[)"
      R"({"role":"user","content":[{"type":"input_text","text":"<environment_context>\n<cwd>/work/project</cwd>\n</environment_context>"}]},)"
      R"({"role":"user","content":"hi"}]})";
  const auto failed = post(f.route_url(), "/responses", body);
  EXPECT_GE(failed.status, 500) << failed.body;
  ASSERT_TRUE(eventually([&] { return f.count("SELECT COUNT(*) FROM proxy_request_logs") == 1; }));

  mock.set_reply(main_road_answer_stream());
  const auto served = post(f.route_url(), "/responses", body);
  ASSERT_EQ(served.status, 200) << served.body;
  ASSERT_TRUE(eventually([&] { return f.count("SELECT COUNT(*) FROM proxy_request_logs") == 2; }));

  for (const char* filter : {"status_code >= 500", "status_code = 200"}) {
    const std::string where = std::string(" FROM proxy_request_logs WHERE ") + filter;
    EXPECT_EQ(f.text("SELECT thread_id" + where), "thread-from-body") << filter;
    EXPECT_EQ(f.text("SELECT turn_id" + where), "turn-1") << filter;
    EXPECT_EQ(f.text("SELECT project_dir" + where), "/work/project") << filter;
    EXPECT_EQ(f.count("SELECT COUNT(*)" + where + " AND session_id IS NOT NULL AND session_id <> ''"), 1)
        << filter;
  }
}

// A whole Responses reply that nests deeper than a JSON parser's usual default is relayed as
// it came and still leaves its priced row.
TEST(MainRoad, ADeeplyNestedWholeReplyIsRelayedAndLogged) {
  MainRoadFixture f;
  MockUpstream mock;
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += R"({"a":)";
  deep += "1" + std::string(40, '}');
  const std::string reply =
      R"({"id":"resp_deep","object":"response","status":"completed","model":"gpt-test","metadata":)" + deep +
      R"(,"output":[{"type":"message","id":"msg_1","role":"assistant","content":[{"type":"output_text","text":"deep"}]}],)"
      R"("usage":{"input_tokens":7,"output_tokens":3,"total_tokens":10}})";
  mock.set_reply(MockReply::json(200, reply));
  f.takeover.save_connection("Mock relay", mock.base_url() + "/v1", "sk-mock-secret");
  f.take_over();
  const auto answer =
      post(f.route_url(), "/responses", R"({"model":"gpt-test","input":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, reply);
  ASSERT_TRUE(eventually([&] { return f.count("SELECT COUNT(*) FROM proxy_request_logs") == 1; }));
  EXPECT_EQ(f.count("SELECT input_tokens FROM proxy_request_logs"), 7);
  EXPECT_EQ(f.count("SELECT output_tokens FROM proxy_request_logs"), 3);
}

// Each attempt writes two debug lines that fingerprint what it sends without showing it: the
// body's length and canonical hash, and the prompt-cache trace, its endpoint without the client's
// query.
TEST(MainRoad, EachAttemptFingerprintsWhatItSends) {
  MainRoadFixture f;
  MockUpstream mock;
  mock.set_reply(main_road_answer_stream());
  f.takeover.save_connection("Mock relay", mock.base_url() + "/v1", "sk-mock-secret");
  f.take_over();
  LogCapture log;
  const auto answer = post(f.route_url(), "/responses?trace=1",
                           R"({"model":"gpt-test","stream":true,"input":[{"role":"user","content":"hi"}]})",
                           {{"session_id", std::string(kThread)}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto lines = log.text();
  const auto at = lines.find("[CacheTrace] app=codex, provider=");
  ASSERT_NE(at, std::string::npos) << lines;
  const auto line = lines.substr(at, lines.find('\n', at) - at);
  EXPECT_NE(line.find(", endpoint=/responses, api_format=native, session_client_provided=true, "
                      "prompt_cache_key=absent, store=absent, stream=true, instructions_hash=absent, "),
            std::string::npos)
      << line;
  EXPECT_EQ(line.find("trace=1"), std::string::npos) << line;
  ASSERT_EQ(mock.request_count(), 1u);
  const auto sent = mock.requests()[0].body;
  const auto sent_tree = json::parse(sent);
  EXPECT_TRUE(log.contains(fmt::format("[Codex] >>> 请求体已准备: bytes={}, hash={} (content omitted)",
                                       sent.size(), proxy::json_canonical::canonical_hash(&sent_tree))))
      << lines;
}

}  // namespace
}  // namespace larkspan::testing
