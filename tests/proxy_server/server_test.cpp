// The local proxy server on a real loopback port: access control, routes,
// built-in handlers, body intake, keep-alive and the stop.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <re2/re2.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <limits>
#include <thread>

#include "base/runtime/open_files.hpp"
#include "base/runtime/runtime.hpp"
#include "database/database.hpp"
#include "proxy/core/ui_language.hpp"
#include "proxy/server/access_control.hpp"
#include "proxy/server/connection_set.hpp"
#include "proxy/server/database_store.hpp"
#include "proxy/server/proxy_server.hpp"
#include "proxy/server/request_head.hpp"
#include "proxy/server/request_intake.hpp"
#include "proxy_test_client.hpp"
#include "settings/accessors.hpp"
#include "settings/store.hpp"
#include "support/binary_child.hpp"
#include "support/compressed_bodies.hpp"
#include "support/raw_client.hpp"
#include "support/temp_home.hpp"

namespace larkspan::proxy::server {
namespace {

using testing::TestReply;
using testing::TestRequest;

const std::string kToken = "lkdev_rtk_" + std::string(64, 'a');

boost::json::object json_of(const TestReply& r) { return boost::json::parse(r.body).as_object(); }

std::string error_message(const TestReply& r) {
  return std::string(json_of(r)["error"].as_object()["message"].as_string());
}

/// Records what the access-log layer sees.
struct RecordingAccessLog : AccessLogLayer {
  std::mutex mutex;
  std::vector<std::string> rejections;
  int unmatched = 0;
  void begin(core::Request&) override {}
  void finish(core::Request&, core::Reply& reply) override {
    std::lock_guard lock(mutex);
    if (auto* r = reply.extensions.get<AccessRejection>()) rejections.push_back(r->text);
    if (reply.extensions.contains<RouteUnmatched>()) ++unmatched;
  }
};

/// A Responses handler that shows what it received: path, query, model, casing.
boost::asio::awaitable<core::Reply> echo_handler(std::shared_ptr<ProxyState>, core::Request& request) {
  auto body = server::read_json_body(request);
  if (!body) co_return error::into_response(std::move(body.error()));
  boost::json::object o;
  o["path"] = request.path;
  o["upstream"] = server::path_with_query(request, "/responses");
  o["model"] = body->as_object()["model"];
  o["content_encoding"] = request.headers.contains("content-encoding");
  co_return core::json_reply(200, o);
}

/// A models handler that lists the captured header casing.
boost::asio::awaitable<core::Reply> casing_handler(std::shared_ptr<ProxyState>, core::Request& request) {
  boost::json::array names;
  if (auto* cases = request.extensions.get<OriginalHeaderCases>()) {
    for (const auto& [lower, original] : cases->pairs) names.push_back(boost::json::value(original));
  }
  co_return core::json_reply(200, names);
}

class ProxyServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::testing::reset_settings_store();
    use_language("en");
    auto routes = RouteTable::standard();
    routes.set_handler(RouteName::Responses, echo_handler);
    routes.set_handler(RouteName::Models, casing_handler);
    routes.set_handler(
        RouteName::MissionMcp,
        adapt_result_handler([](std::shared_ptr<ProxyState>,
                                core::Request& request) -> boost::asio::awaitable<ProxyResult<core::Reply>> {
          if (request.body.empty()) co_return fail(ProxyError::invalid_request("empty JSON-RPC body"));
          co_return core::text_reply(200, "rpc:" + request.body);
        }));
    ProxyServerConfig config;
    config.listen_address = "127.0.0.1";
    config.listen_port = 0;
    ConnectionLimits limits;
    // Short, so a silent client is seen closed quickly; long enough for a loaded sanitizer run.
    limits.first_bytes = std::chrono::milliseconds(1000);
    server_ = ProxyServer::create(config, nullptr, kToken, std::move(routes), limits);
    server_->state()->access_log = access_log_;
    auto started = server_->start();
    ASSERT_TRUE(started.has_value()) << started.error().display();
    port_ = started->port;
  }
  void TearDown() override {
    if (server_) (void)server_->shutdown();
    settings::testing::reset_settings_store();
  }

  static void use_language(const std::string& language) {
    ASSERT_TRUE(settings::set_language(language).has_value());
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string with_token(std::string_view path) const { return "/u/" + kToken + std::string(path); }
  TestReply get(std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return testing::send_once(port_, TestRequest{"GET", std::move(target), std::move(headers), {}});
  }
  TestReply post(std::string target, std::string body,
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    return testing::send_once(port_,
                              TestRequest{"POST", std::move(target), std::move(headers), std::move(body)});
  }

  testing::TempHome home_;
  std::shared_ptr<RecordingAccessLog> access_log_ = std::make_shared<RecordingAccessLog>();
  std::unique_ptr<ProxyServer> server_;
  std::uint16_t port_ = 0;
};

TEST_F(ProxyServerTest, HealthAnswersHealthyWithTimestamp) {
  auto r = get(with_token("/health"));
  ASSERT_EQ(r.status, 200);
  auto o = json_of(r);
  EXPECT_EQ(o["status"].as_string(), "healthy");
  const RE2 rfc3339(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
  EXPECT_TRUE(RE2::FullMatch(std::string(o["timestamp"].as_string()), rfc3339)) << o["timestamp"];
  EXPECT_EQ(r.header("content-type"), "application/json");

  auto head = testing::TestConnection(port_).send(TestRequest{"HEAD", with_token("/health"), {}, {}});
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
}

TEST_F(ProxyServerTest, StatusIsTheSnakeCaseRecord) {
  auto r = get(with_token("/status"));
  ASSERT_EQ(r.status, 200);
  const std::string expected_start =
      R"({"running":true,"address":"127.0.0.1","port":)" + std::to_string(port_) +
      R"(,"active_connections":0,"total_requests":0,"success_requests":0,)"
      R"("failed_requests":0,"success_rate":0.0,"uptime_seconds":0,)"
      R"("current_provider":null,"current_provider_id":null,"last_request_at":null,)"
      R"("last_error":null,"failover_count":0,"active_targets":[]})";
  EXPECT_EQ(r.body, expected_start);

  server_->set_active_target("codex", "p1", "Provider One");
  const auto status = server_->get_status();
  ASSERT_EQ(status.active_targets.size(), 1u);
  EXPECT_EQ(status.active_targets[0].provider_id, "p1");
  EXPECT_EQ(status.active_targets[0].provider_name, "Provider One");
}

TEST_F(ProxyServerTest, HostMustBeLoopback) {
  struct Case {
    std::string host;
    int status;
  };
  const std::string port = std::to_string(port_);
  const std::vector<Case> cases = {
      {"localhost:" + port, 421},
      {"127.0.0.1:" + port, 200},
      {"[::1]:" + port, 200},
      {"127.0.0.2", 200},
      {"127.0.0.1", 200},
      {"[::1]", 200},
      {"127.0.0.10:" + port, 200},
      {"127.0.0.1:", 421},
      {"127.0.0.1:65536", 421},
      {"127.0.0.1:80x", 421},
      {"127.0.0.1@example.com", 421},
      {"[::1]x", 421},
      {"[0:0:0:0:0:0:0:1]:" + port, 421},
      {"example.com", 421},
      {"", 421},
  };
  for (const auto& c : cases) {
    auto r = get(with_token("/health"), {{"Host", c.host}});
    EXPECT_EQ(r.status, c.status) << c.host;
    if (c.status == 421) {
      auto o = json_of(r);
      EXPECT_EQ(o["error"].as_object()["type"].as_string(), "local_proxy_access_denied");
      EXPECT_EQ(o["error"].as_object()["message"].as_string(), "invalid local proxy host");
      EXPECT_EQ(r.header("cache-control"), "no-store");
      EXPECT_TRUE(r.body.starts_with(R"({"error":{"type":)"));
    }
  }
}

TEST_F(ProxyServerTest, AnyOriginIsRefused) {
  auto r = get(with_token("/health"), {{"Origin", "http://127.0.0.1"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(error_message(r), "browser origins are not accepted");
}

TEST_F(ProxyServerTest, TokenRules) {
  struct Case {
    std::string target;
    std::optional<std::string> header;
    int status;
  };
  const std::vector<Case> cases = {
      {"/health", std::nullopt, 401},
      {"/u/wrong/health", std::nullopt, 401},
      {"/u/wrong/health", "Bearer " + kToken, 401},  // the path token wins
      {"/health", "Bearer " + kToken, 200},
      {"/health", "bearer " + kToken, 200},
      {"/health", "BEARER " + kToken, 200},
      {"/health", kToken, 401},
      {"/health", "Bearer  " + kToken, 401},
      {"/health", "Bearer " + kToken + "x", 401},
      {"/health", "Bearer " + kToken.substr(1), 401},
      {"/health", "Bearer " + kToken + "\xC3\xA9", 401},
      {"/u/" + kToken.substr(0, 73) + "b/health", std::nullopt, 401},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.header) headers.emplace_back("X-LK-Dev-Token", *c.header);
    auto r = get(c.target, headers);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.header.value_or("-");
    if (c.status == 401) {
      EXPECT_EQ(error_message(r), "local proxy authentication required");
    }
  }
}

TEST_F(ProxyServerTest, UnauthorizedTextFollowsTheLanguageButTheLogStaysEnglish) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"en", "local proxy authentication required"},
      {"ja", "ローカルプロキシの認証が必要です。このリクエストには正しい認証情報がありません。"},
      {"zh-TW", "本機代理需要驗證，此次請求未攜帶正確的憑證。"},
      {"zh", "本地代理需要鉴权，此次请求未携带正确的凭据。"},
  };
  for (const auto& [language, text] : cases) {
    use_language(language);
    auto r = get("/health");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(error_message(r), text) << language;
  }
  std::lock_guard lock(access_log_->mutex);
  ASSERT_EQ(access_log_->rejections.size(), cases.size());
  for (const auto& t : access_log_->rejections) EXPECT_EQ(t, "local proxy authentication required");
}

TEST_F(ProxyServerTest, UnknownPathsAndMethods) {
  auto r = get(with_token("/nope?x=1"));
  EXPECT_EQ(r.status, 404);
  auto o = json_of(r);
  EXPECT_EQ(o["error"].as_object()["type"].as_string(), "larkspan_no_route");
  EXPECT_EQ(o["error"].as_object()["message"].as_string(), "Larkspan has no route for GET /nope");
  EXPECT_TRUE(r.body.starts_with(R"({"error":{"type":"larkspan_no_route","message":)"));

  // The token prefix alone routes as "/".
  EXPECT_EQ(error_message(get("/u/" + kToken)), "Larkspan has no route for GET /");
  // An empty path token is no token: the header admits it and the path stays as it was.
  auto empty = get("/u//health", {{"x-lk-dev-token", "Bearer " + kToken}});
  EXPECT_EQ(empty.status, 404);
  EXPECT_EQ(error_message(empty), "Larkspan has no route for GET /u//health");

  use_language("ja");
  EXPECT_EQ(error_message(get(with_token("/nope"))), "Larkspan には GET /nope のルートがありません");
  {
    std::lock_guard lock(access_log_->mutex);
    EXPECT_EQ(access_log_->unmatched, 4);
  }

  auto mcp = get(with_token("/mcp"));
  EXPECT_EQ(mcp.status, 405);
  EXPECT_EQ(mcp.body, "This MCP server only supports POST (no server-initiated stream).");
  EXPECT_EQ(get(with_token("/v1/responses")).status, 405);
  EXPECT_EQ(post(with_token("/health"), "").status, 405);
}

TEST_F(ProxyServerTest, AliasesReachTheSameHandlerAndTheQuerySurvives) {
  for (const std::string path : {"/responses", "/v1/responses", "/v1/v1/responses", "/codex/v1/responses"}) {
    auto r = post(with_token(path + "?trace=1&x=%20"), R"({"model":"gpt-5"})");
    ASSERT_EQ(r.status, 200) << path << r.body;
    auto o = json_of(r);
    EXPECT_EQ(o["path"].as_string(), path);
    EXPECT_EQ(o["upstream"].as_string(), "/responses?trace=1&x=%20");
    EXPECT_EQ(o["model"].as_string(), "gpt-5");
  }
}

TEST_F(ProxyServerTest, RequestBodyIntake) {
  const std::string json = R"({"model":"gpt-5-codex","input":[]})";
  auto gz = post(with_token("/v1/responses"), testing::gzip(json), {{"Content-Encoding", "GZIP"}});
  ASSERT_EQ(gz.status, 200) << gz.body;
  EXPECT_EQ(json_of(gz)["model"].as_string(), "gpt-5-codex");
  EXPECT_FALSE(json_of(gz)["content_encoding"].as_bool());

  auto zs = post(with_token("/v1/responses"), testing::zstd(json), {{"Content-Encoding", "zstd"}});
  ASSERT_EQ(zs.status, 200) << zs.body;
  EXPECT_EQ(json_of(zs)["model"].as_string(), "gpt-5-codex");

  auto id = post(with_token("/v1/responses"), json, {{"Content-Encoding", "identity"}});
  ASSERT_EQ(id.status, 200);
  EXPECT_TRUE(json_of(id)["content_encoding"].as_bool());

  auto compress = post(with_token("/v1/responses"), json, {{"Content-Encoding", "compress"}});
  EXPECT_EQ(compress.status, 400);
  EXPECT_EQ(error_message(compress), "Invalid request: Unsupported request content-encoding: compress");

  auto not_gzip = post(with_token("/v1/responses"), json, {{"Content-Encoding", "gzip"}});
  EXPECT_EQ(not_gzip.status, 400);
  EXPECT_TRUE(
      error_message(not_gzip).starts_with("Invalid request: Failed to decompress request body (gzip): "));

  auto bad = post(with_token("/v1/responses"), "{not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(error_message(bad).starts_with("Invalid request: Failed to parse request body: ")) << bad.body;
}

// A body of declared length reaches its route whole however the client cuts it, and a request
// sent right behind it on the same connection is the next request.
TEST_F(ProxyServerTest, ADeclaredBodyArrivesWholeInAnyPiecesAndNotAByteMore) {
  std::string body = R"({"jsonrpc":"2.0","params":")";
  while (body.size() < 100'000) body += "0123456789abcdef";
  body += R"("})";
  const std::string head = "POST " + with_token("/mission/mcp") + " HTTP/1.1\r\nHost: " + host() +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const std::string next = "POST " + with_token("/mission/mcp") + " HTTP/1.1\r\nHost: " + host() +
                           "\r\nContent-Length: 2\r\n\r\n{}";
  const struct {
    const char* label;
    std::vector<std::size_t> cuts;  // the sizes of the writes before the rest, a pause after each
  } cases[] = {
      {"head and body in one write", {}},
      {"the head alone, then the body", {head.size()}},
      {"the head with a little of the body, then pieces", {head.size() + 10, 1, 40'000, 7}},
      {"a byte at a time around the head's end", {head.size() - 1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string wire = head + body + next;
    testing::TestConnection conn(port_);
    std::size_t at = 0;
    for (const auto cut : c.cuts) {
      conn.write_raw(std::string_view(wire).substr(at, cut));
      at += cut;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    conn.write_raw(std::string_view(wire).substr(at));
    const auto first = conn.read_reply();
    EXPECT_EQ(first.status, 200);
    EXPECT_TRUE(first.body == "rpc:" + body) << first.body.size() << " bytes";
    const auto second = conn.read_reply();
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, "rpc:{}");
  }
}

TEST_F(ProxyServerTest, BodyOverTheLimit) {
  // Only the head is sent: the declared length alone is over the limit.
  testing::TestConnection c(port_);
  c.write_raw("POST " + with_token("/v1/responses") + " HTTP/1.1\r\nHost: " + host() +
              "\r\nContent-Length: 209715201\r\n\r\n");
  auto r = c.read_reply();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_message(r), "Invalid request: Request body is larger than 209715200 bytes");
  EXPECT_FALSE(r.keep_alive);

  testing::TestConnection m(port_);
  m.write_raw("POST " + with_token("/mcp") + " HTTP/1.1\r\nHost: " + host() +
              "\r\nContent-Length: 209715201\r\n\r\n");
  EXPECT_EQ(m.read_reply().status, 413);
}

// A client that goes on sending the body the server refused by its declared length (as a
// client that writes its whole request before it reads does): the server reads and drops it
// after the refusal instead of answering those bytes with a reset, so the writes succeed and
// the refusal is read.
TEST_F(ProxyServerTest, AClientStillSendingARefusedBodyWritesItAndReadsTheRefusal) {
  testing::TestConnection c(port_);
  c.write_raw("POST " + with_token("/v1/responses") + " HTTP/1.1\r\nHost: " + host() +
              "\r\nContent-Length: 209715201\r\n\r\n");
  ASSERT_TRUE(c.answered_within(std::chrono::seconds(60)));  // the refusal is here, not yet read
  const std::string body_part(8 << 20, 'x');
  bool written = true;
  try {
    c.write_raw(body_part);
  } catch (const std::exception& e) {
    written = false;
    ADD_FAILURE() << "writing the rest of the body failed: " << e.what();
  }
  if (written) {
    const auto r = c.read_reply();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_message(r), "Invalid request: Request body is larger than 209715200 bytes");
  }
}

TEST_F(ProxyServerTest, BodiesInFlightAreCapped) {
  // A 200 MiB body still being sent holds its share of the cap; a second
  // request that would take the total over 256 MiB is refused before its body
  // is read, and is admitted again once the first connection is gone. Each
  // request asks for "100 Continue", which the server sends once it admitted it.
  const auto head = [&](std::uint64_t length) {
    return "POST " + with_token("/v1/responses") + " HTTP/1.1\r\nHost: " + host() +
           "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  auto first = std::make_unique<testing::TestConnection>(port_);
  first->write_raw(head(209715200));
  ASSERT_EQ(first->read_reply().status, 100);
  first->write_raw("{");

  testing::TestConnection second(port_);
  second.write_raw(head(104857600));
  const auto refused = second.read_reply();
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("retry-after"), "1");
  EXPECT_NE(refused.body.find("larkspan_proxy_busy"), std::string::npos) << refused.body;
  EXPECT_FALSE(refused.keep_alive);

  // The first share is given back when the server notices the close: until then a third
  // request is refused like the second, after it is admitted.
  first.reset();
  int status = 0;
  ASSERT_TRUE(testing::wait_until([&] {
    testing::TestConnection third(port_);
    third.write_raw(head(104857600));
    status = third.read_reply().status;
    return status != 503;
  }));
  EXPECT_EQ(status, 100);
  auto small = post(with_token("/v1/responses"), R"({"model":"m"})");
  EXPECT_EQ(small.status, 200);
}

TEST_F(ProxyServerTest, RowsOfLaterPartsAnswerNotAvailable) {
  // A feature that is not built is no failure of the proxy: 501, never 500.
  auto r = post(with_token("/v1/chat/completions"), R"({"model":"m"})");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(error_message(r), "Internal error: /chat/completions is not available in this build");
  EXPECT_EQ(get(with_token("/backend-api/codex/usage")).status, 501);
  EXPECT_EQ(get(with_token("/v1/models")).status, 200) << "the test's own handler";
  EXPECT_EQ(get(with_token("/backend-api/")).status, 404);
}

TEST_F(ProxyServerTest, McpRouteAdapter) {
  auto ok = post(with_token("/v1/mission/mcp"), "{}");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "rpc:{}");
  auto refused = post(with_token("/mission/mcp"), "");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(error_message(refused), "Invalid request: empty JSON-RPC body");
  EXPECT_EQ(get(with_token("/mission/mcp")).status, 405);
}

TEST_F(ProxyServerTest, KeepAliveConnectionKeepsTheFirstHeaderCasing) {
  testing::TestConnection c(port_);
  auto first = c.send(TestRequest{"GET", with_token("/v1/models"), {{"X-Custom-Case", "1"}}, {}});
  auto second = c.send(TestRequest{"GET", with_token("/models"), {{"x-other-CASE", "2"}}, {}});
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(first.body, R"(["X-Custom-Case","Host"])");
  EXPECT_EQ(second.body, first.body);
}

TEST_F(ProxyServerTest, GateSeesOnlyAuthenticatedUserAgents) {
  const std::vector<std::pair<std::string, std::string>> ua = {
      {"User-Agent", "codex_cli_rs/0.155.0 (Linux; x86_64)"}};
  EXPECT_EQ(get("/health", ua).status, 401);
  EXPECT_EQ(get(with_token("/health"), {{"User-Agent", "codex_cli_rs/0.154.9"}}).status, 200);
  EXPECT_FALSE(server_->state()->account_route_gate->load());
  EXPECT_EQ(get(with_token("/health"), ua).status, 200);
  EXPECT_TRUE(server_->state()->account_route_gate->load());
  // The gate records itself on the blocking pool: let that finish before the settings go away.
  ASSERT_TRUE(server_->shutdown().has_value());
  server_.reset();
  runtime::shutdown();
}

TEST_F(ProxyServerTest, SilentClientIsClosed) {
  testing::TestConnection c(port_);
  EXPECT_TRUE(c.closed_by_server(std::chrono::seconds(5)));
}

TEST_F(ProxyServerTest, StartTwiceAndStop) {
  auto again = server_->start();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, ProxyErrorKind::AlreadyRunning);
  ASSERT_TRUE(server_->shutdown().has_value());
  auto status = server_->get_status();
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.uptime_seconds, 0u);
  auto twice = server_->shutdown();
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().kind, ProxyErrorKind::NotRunning);
  server_.reset();
}

TEST(ListenAddress, OnlyLoopbackIsAccepted) {
  struct Case {
    std::string address;
    std::optional<std::string> refusal_start;
  };
  const std::string first = "Failed to bind address: 只允许监听本机地址。\n例如：127.0.0.1 或 ::1\n当前值：";
  const std::string second =
      "Failed to bind address: 为保护本机凭据，只允许监听本机地址。\n例如：127.0.0.1 或 ::1\n当前值：";
  const std::vector<Case> cases = {
      {"localhost", first},         {"0.0.0.0", second},           {"192.168.1.5", second},
      {"::ffff:127.0.0.1", second}, {" 127.0.0.1 ", std::nullopt}, {"127.8.9.10", std::nullopt},
      {"::1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = check_listen_address(c.address);
    if (!c.refusal_start) {
      EXPECT_TRUE(r.has_value()) << c.address;
    } else {
      ASSERT_FALSE(r.has_value()) << c.address;
      EXPECT_EQ(r.error().display(), *c.refusal_start + c.address);
    }
  }
}

TEST(AccessControl, Pieces) {
  EXPECT_TRUE(tokens_equal("abc", "abc"));
  EXPECT_FALSE(tokens_equal("abc", "abd"));
  EXPECT_FALSE(tokens_equal("abc", "abcd"));
  EXPECT_FALSE(tokens_equal("", "a"));
  auto t = path_route_token("/u/tok/v1/responses");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->token, "tok");
  EXPECT_EQ(t->rest, "/v1/responses");
  EXPECT_EQ(path_route_token("/u/tok")->rest, "/");
  EXPECT_FALSE(path_route_token("/u/"));
  EXPECT_FALSE(path_route_token("/u//x"));
  EXPECT_EQ(bearer_token("Bearer abc"), "abc");
  EXPECT_FALSE(bearer_token("Bearer a\tb"));
  EXPECT_FALSE(bearer_token("Token abc"));
}

TEST(RequestHead, CasingCapture) {
  auto full = parse_request_head("POST /x HTTP/1.1\r\nHost: a\r\nX-Codex-Turn: 1\r\n\r\n");
  ASSERT_EQ(full.pairs.size(), 2u);
  EXPECT_EQ(full.pairs[1], (std::pair<std::string, std::string>{"x-codex-turn", "X-Codex-Turn"}));
  EXPECT_EQ(parse_request_head("POST /x HTTP/1.1\r\nHost: a\r\nX-Cut").pairs.size(), 1u);
  EXPECT_EQ(parse_request_head("POST /x HTTP/1.1\r\nHost: a\r\nbad header\r\nAfter: 1\r\n").pairs.size(), 1u);
  EXPECT_TRUE(parse_request_head("garbage\r\nHost: a\r\n\r\n").pairs.empty());
}

}  // namespace
}  // namespace larkspan::proxy::server

namespace larkspan::proxy::server {
namespace {

TEST(ProxyServerCreation, GateFlagFollowsTheStoredSetting) {
  testing::TempHome home;
  auto db = database::open_database_at(home.data_dir() / "lk-dev.db");
  ASSERT_TRUE(db.has_value()) << db.error().display();
  auto store = database_settings_store(*db);
  EXPECT_FALSE(ProxyServer::create({}, store, kToken)->state()->account_route_gate->load());
  ASSERT_TRUE(store->set_setting(kAccountRouteGateKey, "").has_value());
  EXPECT_TRUE(ProxyServer::create({}, store, kToken)->state()->account_route_gate->load());
}

}  // namespace
}  // namespace larkspan::proxy::server

namespace larkspan::proxy::server {
namespace {

/// A reply stream that sends one event and then waits (for an hour) for the next one.
class HangingStream : public core::ReplyStream {
 public:
  boost::asio::awaitable<Chunk> next() override {
    if (!sent_) {
      sent_ = true;
      Chunk first;
      first.data = std::string("data: first\n\n");
      co_return first;
    }
    boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    co_await wait.async_wait(boost::asio::use_awaitable);
    co_return Chunk{};
  }

 private:
  bool sent_ = false;
};

boost::asio::awaitable<core::Reply> hanging_stream_handler(std::shared_ptr<ProxyState>, core::Request&) {
  core::Reply reply;
  reply.headers.append("content-type", "text/event-stream");
  reply.stream = std::make_shared<HangingStream>();
  co_return reply;
}

/// A stream whose first event comes after a pause and which then ends; it notes when the
/// server says its closing chunk is written.
class PausedStream : public core::ReplyStream {
 public:
  /// With `marks_last`, the event says it is the body's last (the end is not pulled).
  PausedStream(std::shared_ptr<std::atomic<int>> end_written, bool marks_last = false)
      : end_written_(std::move(end_written)), marks_last_(marks_last) {}
  boost::asio::awaitable<Chunk> next() override {
    if (pulls_++ > 0) co_return Chunk{};
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(200));
    co_await pause.async_wait(boost::asio::use_awaitable);
    Chunk first;
    first.data = std::string("data: first\n\n");
    first.last = marks_last_;
    co_return first;
  }
  void end_written() override { ++*end_written_; }

 private:
  std::shared_ptr<std::atomic<int>> end_written_;
  bool marks_last_;
  int pulls_ = 0;
};

/// A started server of the standard routes, a hanging stream on /responses (or `responses`),
/// and `limits`.
struct RunningServer {
  explicit RunningServer(ConnectionLimits limits = {}, Handler responses = hanging_stream_handler) {
    settings::testing::reset_settings_store();
    auto routes = RouteTable::standard();
    routes.set_handler(RouteName::Responses, std::move(responses));
    // A route of this test's own that says how many body bytes reached it.
    routes.set_handler(
        RouteName::SearchMcp,
        [](std::shared_ptr<ProxyState>, core::Request& request) -> boost::asio::awaitable<core::Reply> {
          co_return core::text_reply(200, std::to_string(request.body.size()));
        });
    ProxyServerConfig config;
    config.listen_address = "127.0.0.1";
    config.listen_port = 0;
    server = ProxyServer::create(config, nullptr, kToken, std::move(routes), limits);
    auto started = server->start();
    EXPECT_TRUE(started.has_value());
    if (started) port = started->port;
  }
  ~RunningServer() {
    if (server) (void)server->shutdown();
    settings::testing::reset_settings_store();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  std::string head(std::string_view method, std::string_view path, std::string_view extra = "") const {
    return std::string(method) + " /u/" + kToken + std::string(path) + " HTTP/1.1\r\nHost: " + host() +
           "\r\n" + std::string(extra) + "\r\n";
  }
  testing::TempHome home;
  std::unique_ptr<ProxyServer> server;
  std::uint16_t port = 0;
};

bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::size_t open_file_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Error replies name the request's path, and a path the access control could not strip still
// holds the route token: no reply to a bad path ever carries it.
TEST(ProxyServerInput, NoErrorReplyCarriesTheRouteToken) {
  RunningServer s;
  const std::string paths[] = {"/he%zzalth", "/health#frag", "/%", "/%00", "/nope%2", "/v1/responses%zz",
                               "/a/../health", "//health", "/health?x=%zz#y", "/backend-api/%zz",
                               // the token repeated after the route prefix
                               "/" + kToken, "/x/" + kToken + "/y", "/u/" + kToken, "/u/" + kToken + "/nope"};
  for (const auto& path : paths) {
    for (const char* method : {"GET", "POST", "PUT"}) {
      testing::TestConnection c(s.port);
      c.write_raw(s.head(method, path, std::string_view(method) == "GET" ? "" : "Content-Length: 2\r\n") +
                  (std::string_view(method) == "GET" ? "" : "{}"));
      const auto r = c.read_reply();
      EXPECT_GE(r.status, 400) << method << " " << path;
      EXPECT_EQ(r.body.find(kToken), std::string::npos) << method << " " << path << ": " << r.body;
      for (const auto& [name, value] : r.headers) EXPECT_EQ(value.find(kToken), std::string::npos) << name;
    }
  }
}

// Heads and bodies the server does not take: each gets its answer, and the connection ends.
TEST(ProxyServerInput, EdgeCasesOfTheRequestFraming) {
  RunningServer s;
  const struct {
    const char* label;
    std::string raw;
    int status;
  } cases[] = {
      {"invalid chunk size",
       s.head("POST", "/v1/responses", "Transfer-Encoding: chunked\r\n") + "zz\r\n{}\r\n0\r\n\r\n", 400},
      {"chunk size with junk",
       s.head("POST", "/v1/responses", "Transfer-Encoding: chunked\r\n") + "2;\x01\r\n{}\r\n0\r\n\r\n", 400},
      {"gzip then chunked",
       s.head("POST", "/v1/responses", "Transfer-Encoding: gzip, chunked\r\n") + "2\r\n{}\r\n0\r\n\r\n", 501},
      {"two transfer-encoding headers",
       s.head("POST", "/v1/responses", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n") +
           "2\r\n{}\r\n0\r\n\r\n",
       400},
      {"two Host headers", s.head("GET", "/health", "Host: 127.0.0.1\r\n"), 400},
      {"Host port out of range", "GET /u/" + kToken + "/health HTTP/1.1\r\nHost: 127.0.0.1:99999\r\n\r\n",
       421},
      {"Host port not a number", "GET /u/" + kToken + "/health HTTP/1.1\r\nHost: 127.0.0.1:8x\r\n\r\n", 421},
      {"plain chunked body reaches the route",
       s.head("POST", "/mcp", "Transfer-Encoding: chunked\r\n") + "2\r\n{}\r\n0\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    testing::TestConnection conn(s.port);
    conn.write_raw(c.raw);
    const auto r = conn.read_reply();
    EXPECT_EQ(r.status, c.status) << c.label << ": " << r.body;
  }
}

// A body that trickles in a byte at a time never ends: the whole-body limit closes it.
TEST(ProxyServerInput, WholeBodyDeadlineEndsATricklingBody) {
  ConnectionLimits limits;
  limits.body_total = std::chrono::milliseconds(400);
  RunningServer s(limits);
  testing::TestConnection c(s.port);
  c.write_raw(s.head("POST", "/v1/responses", "Content-Length: 1000\r\n"));
  const auto started = std::chrono::steady_clock::now();
  bool closed = false;
  for (int i = 0; i < 200 && !closed; ++i) {  // at most 10 s of trickle
    c.write_raw("{");
    closed = c.closed_by_server(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

// Clients that open and close without a byte are noticed at once: the open file count comes
// back to its idle level, and /health answers all along.
TEST(ProxyServerConnections, ClosedWithoutAByteFreesEverythingAtOnce) {
  RunningServer s;
  // Each network thread makes its own resources on first use: let every thread serve
  // before the idle count is taken.
  for (int i = 0; i < 256; ++i) {
    { testing::TestConnection silent(s.port); }
    if (i % 16 == 0) {
      ASSERT_EQ(testing::send_once(s.port, {"GET", "/u/" + kToken + "/health", {}, {}}).status, 200);
    }
  }
  ASSERT_TRUE(eventually([&] { return s.server->open_connections() == 0; }));
  const auto idle = open_file_count();
  for (int i = 0; i < 5000; ++i) {
    { testing::TestConnection silent(s.port); }
    if (i % 500 == 499) {
      EXPECT_EQ(testing::send_once(s.port, {"GET", "/u/" + kToken + "/health", {}, {}}).status, 200) << i;
    }
  }
  EXPECT_TRUE(eventually([&] { return open_file_count() <= idle && s.server->open_connections() == 0; },
                         std::chrono::seconds(1)))
      << open_file_count() << " open files, " << idle << " when idle, " << s.server->open_connections()
      << " connections";
}

// Out of descriptors with not even the reserve to refuse with (another thread took the one it
// let go): an idle connection of the server's own gives its descriptor, which becomes the
// reserve, so the clients waiting to be accepted are refused or served at once instead of
// waiting until the idle ones' time runs out.
TEST(ProxyServerConnections, OutOfDescriptorsAnIdleConnectionMakesRoomForTheWaitingOnes) {
  ConnectionLimits limits;
  limits.first_bytes = std::chrono::seconds(60);
  RunningServer s(limits);
  for (int i = 0; i < 32; ++i)
    ASSERT_EQ(testing::send_once(s.port, {"GET", "/u/" + kToken + "/health", {}, {}}).status, 200);
  std::vector<std::unique_ptr<testing::TestConnection>> idle;
  for (int i = 0; i < 8; ++i) idle.push_back(std::make_unique<testing::TestConnection>(s.port));
  ASSERT_TRUE(eventually([&] { return s.server->open_connections() == 8; }));
  // The clients' sockets exist before the limit goes down; connecting takes no descriptor.
  std::vector<int> waiting;
  for (int i = 0; i < 17; ++i) waiting.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  // Every number up to the highest open one taken (the gaps filled with copies of a
  // descriptor), and the limit just above it: as at a real limit, a descriptor the server
  // frees is one it may take again, and none is free before that.
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  std::vector<int> gaps;
  for (int copy = ::dup(2); copy >= 0; copy = ::dup(2)) {
    if (copy > highest) {
      ::close(copy);
      break;
    }
    gaps.push_back(copy);
  }
  lowered.rlim_cur = static_cast<rlim_t>(highest) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(s.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int fd : waiting)
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const int asking = waiting.back();
  const std::string request = "GET /u/" + kToken + "/health HTTP/1.1\r\nHost: " + s.host() + "\r\n\r\n";
  EXPECT_EQ(::send(asking, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  pollfd answer{asking, POLLIN, 0};
  const int ready = ::poll(&answer, 1, 3000);
  ::setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_EQ(ready, 1) << "the last client still waits to be accepted";
  for (int fd : waiting) ::close(fd);
  for (int fd : gaps) ::close(fd);
  // Back under its limit the server answers again (a refusal decided just before may still
  // take the first client that comes).
  EXPECT_TRUE(eventually([&] {
    try {
      return testing::send_once(s.port, {"GET", "/u/" + kToken + "/health", {}, {}}).status == 200;
    } catch (const std::exception&) {
      return false;
    }
  }));
}

// Silent connections cannot crowd out a client that sends its request: one more than the cap
// of connections without a head closes the one that waited longest.
TEST(ProxyServerConnections, ConnectionsWithoutAHeadAreCapped) {
  ConnectionLimits limits;
  limits.max_waiting_for_head = 8;
  limits.silent_after = std::chrono::milliseconds(0);  // any connection without a byte counts as silent
  RunningServer s(limits);
  std::vector<std::unique_ptr<testing::TestConnection>> silent;
  // One connection at a time, each known accepted before the next is opened: below the cap
  // by the count, beyond it by the oldest one being closed (the count alone stays at 8).
  for (int i = 0; i < 20; ++i) {
    silent.push_back(std::make_unique<testing::TestConnection>(s.port));
    if (i < 8) {
      ASSERT_TRUE(
          eventually([&] { return s.server->open_connections() == static_cast<std::size_t>(i + 1); }));
    } else {
      EXPECT_TRUE(silent[i - 8]->closed_by_server(std::chrono::seconds(2))) << i - 8;
    }
  }
  ASSERT_TRUE(eventually([&] { return s.server->open_connections() == 8; }));
  for (int i = 12; i < 20; ++i) EXPECT_FALSE(silent[i]->closed_by_server(std::chrono::milliseconds(1))) << i;
  EXPECT_EQ(testing::send_once(s.port, {"GET", "/u/" + kToken + "/health", {}, {}}).status, 200);
}

// A connection counts as silent only once it has sent nothing for a while: a burst over the
// cap stays whole until then, and a newcomer after it pushes out every one silent that long
// down to the cap (oldest first), never one that has sent a byte.
TEST(ProxyServerConnections, OnlyConnectionsSilentForAWhileArePushedOut) {
  ConnectionLimits limits;
  limits.max_waiting_for_head = 4;
  limits.silent_after = std::chrono::milliseconds(1500);
  RunningServer s(limits);
  std::vector<std::unique_ptr<testing::TestConnection>> burst;
  for (int i = 0; i < 12; ++i) {
    burst.push_back(std::make_unique<testing::TestConnection>(s.port));
    ASSERT_TRUE(eventually([&] { return s.server->open_connections() == static_cast<std::size_t>(i + 1); }))
        << i;
  }
  // The oldest has sent part of a head: it is arriving, not silent.
  burst[0]->write_raw("GET /u/");
  for (auto& c : burst) EXPECT_FALSE(c->closed_by_server(std::chrono::milliseconds(1)));
  std::this_thread::sleep_for(limits.silent_after + std::chrono::milliseconds(200));
  testing::TestConnection newcomer(s.port);
  // 13 waiting, 4 allowed: the 9 oldest silent ones go (1 to 9), the arriving one stays.
  for (int i = 1; i <= 9; ++i) EXPECT_TRUE(burst[i]->closed_by_server(std::chrono::seconds(5))) << i;
  EXPECT_TRUE(eventually([&] { return s.server->open_connections() == 4; })) << s.server->open_connections();
  for (int i : {0, 10, 11}) EXPECT_FALSE(burst[i]->closed_by_server(std::chrono::milliseconds(1))) << i;
  burst[0]->write_raw(std::string(kToken) + "/health HTTP/1.1\r\nHost: " + s.host() + "\r\n\r\n");
  EXPECT_EQ(burst[0]->read_reply().status, 200);
}

// Byte-less connections from several clients at once keep pushing connections out over the
// cap of those without a head; a client whose request has arrived is never the one pushed out.
TEST(ProxyServerConnections, ARequestThatArrivedIsNotPushedOutByAFloodOfSilentClients) {
  ConnectionLimits limits;
  limits.max_waiting_for_head = 8;
  // Only the cap on connections without a head is under test here: evicted connections stay
  // open until their own thread ends them, so the cap on open connections stays out of reach.
  limits.max_open = 1'000'000;
  RunningServer s(limits);
  // Four clients open and close 2,000 connections each without a byte while requests are
  // sent one after another, for as long as the flood lasts.
  std::atomic<std::size_t> silent_opened{0};
  std::atomic<int> flooding{4};
  std::vector<std::thread> flood;
  for (int t = 0; t < 4; ++t) {
    flood.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        try {
          testing::TestConnection silent(s.port);
          ++silent_opened;
        } catch (const std::exception&) {
        }
      }
      --flooding;
    });
  }
  ASSERT_TRUE(eventually([&] { return silent_opened >= 200; }));
  std::size_t sent = 0;
  std::size_t failed = 0;
  std::string last_failure;
  while (flooding > 0 || sent < 20) {
    ++sent;
    try {
      const auto r = testing::send_once(s.port, {"GET", "/u/" + kToken + "/health", {}, {}});
      if (r.status != 200) ++failed;
    } catch (const std::exception& e) {
      ++failed;
      last_failure = e.what();
    }
  }
  for (auto& t : flood) t.join();
  EXPECT_EQ(failed, 0u) << "of " << sent << ": " << last_failure;
}

/// Requests whose bodies a handler holds, decoded and parsed, until the test lets them go.
struct HeldBodies {
  std::atomic<int> holding{0};
  std::atomic<bool> released{false};
};

boost::asio::awaitable<core::Reply> hold_body(std::shared_ptr<HeldBodies> held, core::Request& request) {
  auto body = server::read_json_body(request);
  if (!body) co_return error::into_response(std::move(body.error()));
  ++held->holding;
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  while (!held->released) {
    pause.expires_after(std::chrono::milliseconds(10));
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
  co_return core::text_reply(200, std::to_string(body->as_object()["input"].as_string().size()));
}

// The cap on request bodies in flight counts what a compressed body decodes to, as it is
// decoded: two 90 MiB inputs sent as small gzip bodies are held, a third is refused as busy
// instead of taking another 90 MiB.
TEST(ProxyServerBodies, ACompressedBodyCountsWhatItDecodesTo) {
  auto held = std::make_shared<HeldBodies>();
  RunningServer s(
      {}, [held](std::shared_ptr<ProxyState>, core::Request& request) { return hold_body(held, request); });
  const auto body = testing::gzip(R"({"model":"m","input":")" + std::string(90u << 20, 'a') + "\"}");
  const auto request =
      s.head("POST", "/v1/responses",
             "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") +
      body;
  testing::TestConnection first(s.port);
  testing::TestConnection second(s.port);
  testing::TestConnection third(s.port);
  // Decoding and reading 90 MiB takes seconds under a sanitizer on a loaded machine: the
  // bounds only say the work ended.
  first.write_raw(request);
  ASSERT_TRUE(eventually([&] { return held->holding == 1; }, std::chrono::seconds(120)));
  second.write_raw(request);
  ASSERT_TRUE(eventually([&] { return held->holding == 2; }, std::chrono::seconds(120)));
  third.write_raw(request);
  const bool third_answered = third.answered_within(std::chrono::seconds(20));
  EXPECT_TRUE(third_answered);
  if (third_answered) {
    const auto refused = third.read_reply();
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(json_of(refused)["error"].as_object()["code"].as_string(), "larkspan_proxy_busy")
        << refused.body;
  }
  held->released = true;
  EXPECT_EQ(first.read_reply().body, std::to_string(90u << 20));
  EXPECT_EQ(second.read_reply().body, std::to_string(90u << 20));
}

// A chunked body counts as its chunks arrive: while one 130 MiB body is still arriving, a
// second is refused before it is whole, and never reaches its route.
TEST(ProxyServerBodies, AChunkedBodyCountsAsItArrives) {
  RunningServer s;
  const std::string chunk = fmt::format("{:x}\r\n", 130u << 20) + std::string(130u << 20, 'b') + "\r\n";
  const auto head = s.head("POST", "/mcp", "Transfer-Encoding: chunked\r\n");
  testing::TestConnection arriving(s.port);
  arriving.write_raw(head + chunk);  // its last chunk is never sent
  int second_status = 0;
  try {
    testing::TestConnection second(s.port);
    second.write_raw(head + chunk + "0\r\n\r\n");
    second_status = second.read_reply().status;
  } catch (const std::exception&) {
    // Closed while its body was still being sent.
  }
  EXPECT_NE(second_status, 200);
  EXPECT_TRUE(second_status == 0 || second_status == 503) << second_status;
  EXPECT_EQ(testing::send_once(s.port, {"GET", "/u/" + kToken + "/health", {}, {}}).status, 200);
}

// A request head has a deadline of its own from its first byte, bytes or no bytes; the wait
// for the next request of a keep-alive connection is not held to it.
TEST(ProxyServerConnections, AHeadHasItsOwnDeadlineFromItsFirstByte) {
  ConnectionLimits limits;
  limits.head = std::chrono::milliseconds(600);
  RunningServer s(limits);
  testing::TestConnection trickle(s.port);
  trickle.write_raw("GET /u/" + kToken + "/health HTTP/1.1\r\nX-Slow: ");
  const auto started = std::chrono::steady_clock::now();
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {  // a byte every 50 ms, for at most 5 s
    try {
      trickle.write_raw("a");
    } catch (const std::exception&) {
      closed = true;
      break;
    }
    closed = trickle.closed_by_server(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));

  testing::TestConnection kept(s.port);
  EXPECT_EQ(kept.send({"GET", "/u/" + kToken + "/health", {}, {}}).status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(kept.send({"GET", "/u/" + kToken + "/health", {}, {}}).status, 200);
}

// Slow senders that fill every connection with heads that never end (a byte now and then, so
// none is silent; one that is closed opens again) do not keep a real request out: it pushes
// out the one whose head has been arriving longest.
TEST(ProxyServerConnections, ASlowHeadFloodDoesNotKeepARealRequestOut) {
  constexpr std::size_t kSenders = 64;
  ConnectionLimits limits;
  limits.max_open = kSenders;
  RunningServer s(limits);
  const std::string opening = "GET /u/" + kToken + "/health HTTP/1.1\r\nX-Slow: ";
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    std::vector<std::unique_ptr<testing::TestConnection>> senders(kSenders);
    while (flooding) {
      for (auto& sender : senders) {
        try {
          if (!sender || sender->closed_by_server(std::chrono::milliseconds(0))) {
            sender = std::make_unique<testing::TestConnection>(s.port);
            sender->write_raw(opening);
          } else {
            sender->write_raw("a");
          }
        } catch (const std::exception&) {
          sender.reset();
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  ASSERT_TRUE(eventually([&] { return s.server->open_connections() == kSenders; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto started = std::chrono::steady_clock::now();
  int status = 0;
  std::string failure;
  // As a client would, the request is sent again on a new connection when one is refused.
  while (status != 200 && std::chrono::steady_clock::now() - started < std::chrono::seconds(6)) {
    try {
      status = testing::send_once(s.port, {"GET", "/u/" + kToken + "/health", {}, {}}).status;
    } catch (const std::exception& e) {
      failure = e.what();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  const auto waited = std::chrono::steady_clock::now() - started;
  flooding = false;
  flood.join();
  EXPECT_EQ(status, 200) << failure;
  // Long before the first flooding head reaches its 10 s deadline.
  EXPECT_LT(waited, std::chrono::seconds(5));
}

TEST(ProxyServerConnections, OpenConnectionsAreCapped) {
  ConnectionLimits limits;
  limits.max_open = 4;
  RunningServer s(limits);
  std::vector<std::unique_ptr<testing::TestConnection>> streams;
  for (int i = 0; i < 4; ++i) {
    streams.push_back(std::make_unique<testing::TestConnection>(s.port));
    streams.back()->write_raw(s.head("POST", "/v1/responses", "Content-Length: 2\r\n") + "{}");
    EXPECT_EQ(streams.back()->read_reply_head_status(), 200);
  }
  testing::TestConnection fifth(s.port);
  EXPECT_TRUE(fifth.closed_by_server(std::chrono::seconds(2)));
  EXPECT_EQ(s.server->open_connections(), 4u);
}

// The cap on open connections follows the file handles: the proxy's half of those above a
// reserve kept back, two per proxied stream, within a floor and a ceiling.
TEST(ProxyServerConnections, TheCapFollowsTheFileHandles) {
  const struct {
    std::uint64_t handles;
    std::size_t cap;
  } cases[] = {{0, 16},
               {kHandlesKeptBack, 16},
               {1'024, 192},
               {2'560, 576},
               {20'000, kMostOpenConnections},
               {std::numeric_limits<std::uint64_t>::max(), kMostOpenConnections}};
  for (const auto& c : cases) EXPECT_EQ(connection_cap_for(c.handles), c.cap) << c.handles;
}

// A thousand streams opened at once (their requests sent before any reply is read) are all
// served with the product's limits, once the file limit is raised as at start-up.
TEST(ProxyServerConnections, AThousandConcurrentStreamsAreServed) {
  constexpr std::size_t kStreams = 1000;
  // This process holds both ends of every stream; the server's cap is a quarter of the handles.
  const auto handles = runtime::raise_open_file_limit();
  if (handles < 4 * kStreams + kHandlesKeptBack) GTEST_SKIP() << "only " << handles << " file handles";
  RunningServer s;
  std::vector<std::unique_ptr<testing::TestConnection>> streams;
  for (std::size_t i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<testing::TestConnection>(s.port));
    streams.back()->write_raw(s.head("POST", "/v1/responses", "Content-Length: 2\r\n") + "{}");
  }
  std::size_t served = 0;
  for (auto& stream : streams) served += stream->read_reply_head_status() == 200;
  EXPECT_EQ(served, kStreams);
  EXPECT_EQ(s.server->open_connections(), kStreams);
}

// A burst of clients that all connect before any sends its request (a client pool opening its
// connections at once): with the product's limits, every one is answered, however many more
// than the cap of connections without a head they are.
TEST(ProxyServerConnections, ABurstOfClientsThatConnectBeforeTheySendIsServed) {
  constexpr std::size_t kClients = 300;
  const auto handles = runtime::raise_open_file_limit();
  if (handles < 4 * kClients + kHandlesKeptBack) GTEST_SKIP() << "only " << handles << " file handles";
  RunningServer s;
  std::vector<std::unique_ptr<testing::TestConnection>> clients;
  for (std::size_t i = 0; i < kClients; ++i)
    clients.push_back(std::make_unique<testing::TestConnection>(s.port));
  for (auto& client : clients) {
    client->write_raw(s.head("POST", "/v1/responses", "Content-Length: 2\r\n") + "{}");
  }
  std::size_t served = 0;
  for (auto& client : clients) served += client->read_reply_head_status() == 200;
  EXPECT_EQ(served, kClients);
}

// A streamed reply's head goes out in one write with its first event (here the event comes
// after a pause: the head does not go ahead of it), and the stream hears that its closing chunk
// was written once the client has the whole body. An event marked as the body's last goes
// in the same write as the closing chunk: head, event and end in one. HTTP/1.0 has no chunked
// body: the reply has no framing at all and ends when the server closes the connection, even
// when the client asked to keep it open.
void head_with_first_event(bool marks_last, std::string_view version) {
  auto end_written = std::make_shared<std::atomic<int>>(0);
  RunningServer s({},
                  [end_written, marks_last](std::shared_ptr<ProxyState>,
                                            core::Request&) -> boost::asio::awaitable<core::Reply> {
                    core::Reply reply;
                    reply.headers.append("content-type", "text/event-stream");
                    reply.stream = std::make_shared<PausedStream>(end_written, marks_last);
                    co_return reply;
                  });
  const bool chunked = version == "1.1";
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), s.port});
  std::string request =
      s.head("POST", "/v1/responses",
             chunked ? "Content-Length: 2\r\n" : "Content-Length: 2\r\nConnection: keep-alive\r\n") +
      "{}";
  request.replace(request.find("HTTP/1.1"), 8, "HTTP/" + std::string(version));
  boost::asio::write(socket, boost::asio::buffer(request));
  std::string first(4096, '\0');
  first.resize(socket.read_some(boost::asio::buffer(first)));
  EXPECT_TRUE(first.starts_with("HTTP/" + std::string(version) + " 200")) << first;
  const auto head_end = first.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << first;
  const auto head = first.substr(0, head_end + 2);
  EXPECT_EQ(head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos, chunked) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  if (!chunked) {
    EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << head;
  }
  const std::string event = "data: first\n\n";
  const std::string event_piece = chunked ? "d\r\n" + event + "\r\n" : event;
  ASSERT_TRUE(first.substr(head_end + 4).starts_with(event_piece)) << first;

  std::string rest = first.substr(head_end + 4 + event_piece.size());
  boost::system::error_code ec;
  while (!(chunked && rest.ends_with("0\r\n\r\n")) && !ec) {
    char piece[256];
    rest.append(piece, socket.read_some(boost::asio::buffer(piece), ec));
  }
  if (chunked) {
    EXPECT_EQ(rest, "0\r\n\r\n");
  } else {
    // The end is the connection's close, with nothing after the event.
    EXPECT_EQ(ec, boost::asio::error::eof);
    EXPECT_EQ(rest, "");
  }
  EXPECT_EQ(testing::data_segments_received(socket.native_handle()), marks_last || !chunked ? 1u : 2u);
  EXPECT_TRUE(eventually([&] { return end_written->load() == 1; }));
}

TEST(ProxyServerStreams, TheHeadGoesWithTheFirstEventAndTheEndIsReported) {
  for (const std::string_view version : {"1.1", "1.0"}) {
    for (const bool marks_last : {false, true}) {
      SCOPED_TRACE(std::string(version) + (marks_last ? " marked last" : " end pulled"));
      head_with_first_event(marks_last, version);
    }
  }
}

// The stop ends what is open within its 5 s: idle keep-alive connections at once, a stream in
// flight (one with no failure event of its own) once its grace time is over; it awaits their end.
TEST(ProxyServerStop, StopWithOpenKeepAliveConnectionsAndAStream) {
  RunningServer s;
  std::vector<std::unique_ptr<testing::TestConnection>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<testing::TestConnection>(s.port));
    const auto r = idle.back()->send({"GET", "/u/" + kToken + "/health", {}, {}});
    ASSERT_EQ(r.status, 200);
    ASSERT_TRUE(r.keep_alive);
  }
  testing::TestConnection stream(s.port);
  stream.write_raw(s.head("POST", "/v1/responses", "Content-Length: 2\r\n") + "{}");
  EXPECT_EQ(stream.read_reply_head_status(), 200);
  ASSERT_EQ(s.server->open_connections(), 4u);

  // The stop succeeds only when every connection ended within its own limit.
  auto stopped = s.server->shutdown();
  EXPECT_TRUE(stopped.has_value()) << stopped.error().display();
  EXPECT_EQ(s.server->open_connections(), 0u);
  for (auto& c : idle) EXPECT_TRUE(c->closed_by_server(std::chrono::seconds(10)));
  EXPECT_TRUE(stream.closed_by_server(std::chrono::seconds(10)));
  s.server.reset();
}

// A handler that waits on nothing the stop's cut reaches by itself (here a long timer) is
// cancelled at the cut, and its request answered as one the stop ended, within the stop's limit.
TEST(ProxyServerStop, AHandlerStillWaitingAtTheCutIsAnsweredAsOneTheStopEnded) {
  RunningServer s({}, [](std::shared_ptr<ProxyState>, core::Request&) -> boost::asio::awaitable<core::Reply> {
    boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, std::chrono::seconds(60));
    co_await wait.async_wait(boost::asio::use_awaitable);
    co_return core::text_reply(200, "late");
  });
  testing::TestConnection waiting(s.port);
  waiting.write_raw(s.head("POST", "/v1/responses", "Content-Length: 2\r\n") + "{}");
  ASSERT_TRUE(eventually([&] { return s.server->open_connections() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto stopped = s.server->shutdown();
  EXPECT_TRUE(stopped.has_value()) << stopped.error().display();
  const auto reply = waiting.read_reply();
  EXPECT_EQ(reply.status, 503);
  EXPECT_NE(reply.body.find("the local proxy stopped while this request was in flight"), std::string::npos)
      << reply.body;
  s.server.reset();
}

}  // namespace
}  // namespace larkspan::proxy::server
