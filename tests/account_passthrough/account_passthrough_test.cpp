// The account passthrough behind the real proxy server on loopback: routing
// refusals, privacy mode, header filters, the local-login checks, the body limit,
// the remote-control WebSocket relay and the egress proxy for official traffic.
#include "proxy/endpoints/account_passthrough.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <thread>

#include "proxy/server/proxy_server.hpp"
#include "proxy/server/route_table.hpp"
#include "settings/accessors.hpp"
#include "settings/store.hpp"
#include "support/loopback_proxies.hpp"
#include "support/mock_upstream.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::proxy::account_passthrough {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using testing::MockReply;
using testing::MockUpstream;

const std::string kToken = "lkdev_rtk_" + std::string(64, 'b');

struct Answer {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool has_header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (text_iequals(n, name)) return true;
    }
    return false;
  }
  static bool text_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(x) == std::tolower(y);
           });
  }
  std::string error_type() const {
    auto v = boost::json::parse(body);
    return std::string(v.at("error").at("type").as_string());
  }
};

class AccountPassthroughTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::testing::reset_settings_store();
    start_server(upstream_.base_url());
  }
  void TearDown() override {
    if (server_) (void)server_->shutdown();
    settings::testing::reset_settings_store();
  }

  void start_server(const std::string& origin) {
    if (server_) (void)server_->shutdown();
    auto routes = server::RouteTable::standard();
    routes.set_handler(server::RouteName::BackendApi, handle);
    server::ProxyServerConfig config;
    config.listen_address = "127.0.0.1";
    config.listen_port = 0;
    server_ = server::ProxyServer::create(config, nullptr, kToken, std::move(routes));
    install(*server_->state(), PassthroughOptions{origin});
    auto started = server_->start();
    ASSERT_TRUE(started.has_value()) << started.error().display();
    port_ = started->port;
  }

  Answer send(std::string method, std::string path,
              std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {}) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port_});
    bhttp::request<bhttp::string_body> request(bhttp::string_to_verb(method), "/u/" + kToken + path, 11);
    request.set(bhttp::field::host, "127.0.0.1");
    for (auto& [n, v] : headers) request.insert(n, v);
    request.body() = std::move(body);
    request.prepare_payload();
    bhttp::write(socket, request);
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    bhttp::read(socket, buffer, parser);
    Answer answer;
    answer.status = parser.get().result_int();
    for (const auto& f : parser.get())
      answer.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    answer.body = parser.get().body();
    return answer;
  }

  void write_codex_login(const std::string& token, const std::string& account) {
    testing::write_file(
        home_.path() / ".codex" / "auth.json",
        fmt::format(R"({{"tokens":{{"access_token":"{}","account_id":"{}"}}}})", token, account));
  }

  testing::TempHome home_;
  testing::ScopedEnv codex_home_{"CODEX_HOME", (home_.path() / ".codex").string()};
  MockUpstream upstream_;
  std::shared_ptr<server::ProxyServer> server_;
  std::uint16_t port_ = 0;
};

TEST_F(AccountPassthroughTest, PrivacyModeAnswersAnalyticsLocally) {
  upstream_.set_reply(MockReply::json(200, R"({"up":true})"));
  ASSERT_TRUE(settings::set_privacy_mode(true));
  for (const char* path :
       {"/backend-api/codex/analytics-events", "/backend-api/codex/analytics-events/batch"}) {
    auto answer = send("POST", path, {{"content-type", "application/json"}}, "{\"e\":1}");
    EXPECT_EQ(answer.status, 200u) << path;
    EXPECT_EQ(answer.body, "{}") << path;
  }
  EXPECT_EQ(upstream_.request_count(), 0u);
  EXPECT_EQ(send("POST", "/backend-api/codex/analytics-eventsX", {}, "{}").body, R"({"up":true})");
  ASSERT_TRUE(settings::set_privacy_mode(false));
  EXPECT_EQ(send("POST", "/backend-api/codex/analytics-events", {}, "{}").body, R"({"up":true})");
  EXPECT_EQ(upstream_.request_count(), 2u);
}

TEST_F(AccountPassthroughTest, RoutingAndBodyRefusals) {
  upstream_.set_reply(MockReply::json(200, "{}"));
  auto dots = send("GET", "/backend-api/a/../../v1/models");
  EXPECT_EQ(dots.status, 404u);
  EXPECT_EQ(dots.error_type(), "larkspan_no_route");
  EXPECT_EQ(send("GET", "/backend-api/%2e%2e/x").status, 404u);

  auto too_big = send("POST", "/backend-api/files", {}, std::string(kBodyLimit + 1, 'a'));
  EXPECT_EQ(too_big.status, 400u);
  EXPECT_EQ(too_big.error_type(), "larkspan_account_bad_body");
  EXPECT_EQ(upstream_.request_count(), 0u);
  EXPECT_EQ(send("POST", "/backend-api/files", {}, std::string(kBodyLimit, 'a')).status, 200u);
  ASSERT_EQ(upstream_.request_count(), 1u);
  EXPECT_EQ(upstream_.requests()[0].body.size(), kBodyLimit);
}

TEST_F(AccountPassthroughTest, HeaderFiltersBothWays) {
  MockReply reply = MockReply::json(201, "{}");
  reply.headers = {{"set-cookie", "session=1"},
                   {"x-codex-turn", "t1"},
                   {"openai-processing-ms", "5"},
                   {"oai-hidden", "1"},
                   {"x-request-id", "r1"}};
  upstream_.set_reply(reply);
  auto answer = send("GET", "/backend-api/wham/tasks?limit=2",
                     {{"cookie", "c=1"},
                      {"x-codex-window", "w"},
                      {"oai-device-id", "d"},
                      {"originator", "codex_cli_rs"},
                      {"connection", "keep-alive, X-Codex-Hop"},
                      {"x-codex-hop", "h"}});
  EXPECT_EQ(answer.status, 201u);
  EXPECT_FALSE(answer.has_header("set-cookie"));
  EXPECT_FALSE(answer.has_header("oai-hidden"));
  EXPECT_TRUE(answer.has_header("x-codex-turn"));
  EXPECT_TRUE(answer.has_header("openai-processing-ms"));
  EXPECT_TRUE(answer.has_header("x-request-id"));
  ASSERT_EQ(upstream_.request_count(), 1u);
  const auto seen = upstream_.requests()[0];
  EXPECT_EQ(seen.target, "/backend-api/wham/tasks?limit=2");
  EXPECT_EQ(seen.header_count("cookie"), 0u);
  EXPECT_EQ(seen.header("x-codex-window"), "w");
  EXPECT_EQ(seen.header("oai-device-id"), "d");
  EXPECT_EQ(seen.header("originator"), "codex_cli_rs");
  EXPECT_EQ(seen.header_count("x-codex-hop"), 0u) << "named in Connection: it ends at the proxy";
}

// A client that leaves while the back end's stream is silent ends the back end's transfer at
// once, not at its next bytes.
TEST_F(AccountPassthroughTest, AClientThatLeavesASilentStreamEndsTheTransfer) {
  MockReply reply = MockReply::sse({"data: {\"first\":true}\n\n"});
  reply.stall_after_body = true;
  upstream_.set_reply(reply);
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port_});
  const std::string request =
      "GET /u/" + kToken + "/backend-api/wham/tasks HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  std::string got;
  while (got.find("first") == std::string::npos) {
    char piece[1024];
    got.append(piece, socket.read_some(asio::buffer(piece)));
  }
  ASSERT_EQ(upstream_.open_connection_count(), 1u);
  socket.close();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (upstream_.open_connection_count() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(upstream_.open_connection_count(), 0u) << "the back end's transfer is still open";
}

TEST_F(AccountPassthroughTest, ClientCredentialMustBeThisComputersLogin) {
  upstream_.set_reply(MockReply::json(200, "{}"));
  write_codex_login("local-access", "acct-1");
  auto other = send("GET", "/backend-api/me", {{"authorization", "Bearer someone-else"}});
  EXPECT_EQ(other.status, 401u);
  EXPECT_EQ(other.error_type(), "larkspan_account_auth_mismatch");
  EXPECT_EQ(upstream_.request_count(), 0u);
  EXPECT_EQ(send("GET", "/backend-api/me", {{"authorization", "Bearer local-access"}}).status, 200u);
  EXPECT_EQ(send("GET", "/backend-api/me").status, 200u);
  // The plugin MCP route without Authorization came with the route token: it carries this
  // computer's login.
  EXPECT_EQ(send("POST", "/backend-api/ps/mcp", {{"chatgpt-account-id", "spoofed"}}, "{}").status, 200u);
  EXPECT_EQ(send("POST", "/backend-api/ps/mcp",
                 {{"authorization", "bearer local-access "}, {"chatgpt-account-id", "spoofed"}}, "{}")
                .status,
            200u);
  auto other_mcp = send("POST", "/backend-api/ps/mcp", {{"authorization", "Bearer someone-else"}}, "{}");
  EXPECT_EQ(other_mcp.status, 401u);
  EXPECT_EQ(other_mcp.error_type(), "larkspan_account_auth_mismatch");
  ASSERT_EQ(upstream_.request_count(), 4u);
  for (std::size_t i : {2u, 3u}) {
    const auto mcp = upstream_.requests()[i];
    EXPECT_EQ(mcp.header("authorization"), "Bearer local-access") << i;
    EXPECT_EQ(mcp.header("chatgpt-account-id"), "acct-1") << i;
    EXPECT_EQ(mcp.header_count("chatgpt-account-id"), 1u) << i;
  }
}

TEST_F(AccountPassthroughTest, UpgradeRefusals) {
  const std::vector<std::pair<std::string, std::string>> ws = {
      {"connection", "Upgrade"},
      {"upgrade", "websocket"},
      {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="},
      {"sec-websocket-version", "13"}};
  auto other_path = send("GET", "/backend-api/other", {{"connection", "keep-alive, Upgrade"}});
  EXPECT_EQ(other_path.status, 400u);
  EXPECT_EQ(other_path.error_type(), "larkspan_account_upgrade_unsupported");
  auto no_token = send("GET", std::string(kRemoteControlPath), ws);
  EXPECT_EQ(no_token.status, 401u);
  EXPECT_EQ(no_token.error_type(), "larkspan_account_auth_missing");
  auto with_placeholder = ws;
  with_placeholder.emplace_back("authorization", "bearer " + std::string(kTakeoverPlaceholder));
  auto placeholder = send("GET", std::string(kRemoteControlPath), with_placeholder);
  EXPECT_EQ(placeholder.status, 401u);
  EXPECT_EQ(placeholder.error_type(), "larkspan_account_auth_mismatch");
  upstream_.set_reply(MockReply::json(403, R"({"detail":"no"})"));
  auto with_token = ws;
  with_token.emplace_back("authorization", "Bearer server-token");
  auto refused = send("GET", std::string(kRemoteControlPath), with_token);
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.body, R"({"detail":"no"})");
}

// A WebSocket back end that echoes each message with a prefix.
class EchoBackend {
 public:
  EchoBackend() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      try {
        asio::ip::tcp::socket socket(io_);
        acceptor_.accept(socket);
        beast::flat_buffer buffer;
        bhttp::request<bhttp::string_body> request;
        bhttp::read(socket, buffer, request);
        target_ = std::string(request.target());
        authorization_ = std::string(request[bhttp::field::authorization]);
        websocket::stream<asio::ip::tcp::socket> ws(std::move(socket));
        ws.accept(request);
        for (;;) {
          beast::flat_buffer message;
          ws.read(message);
          ws.text(ws.got_text());
          ws.write(asio::buffer("echo:" + beast::buffers_to_string(message.data())));
        }
      } catch (const std::exception&) {
      }
    });
  }
  ~EchoBackend() {
    beast::error_code ignored;
    acceptor_.close(ignored);
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::string target_;
  std::string authorization_;

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(AccountPassthroughTest, RemoteControlWebSocketIsBridgedBothWays) {
  EchoBackend backend;
  start_server(fmt::format("http://127.0.0.1:{}", backend.port()));
  {
    asio::io_context io;
    websocket::stream<asio::ip::tcp::socket> ws(io);
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port_});
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.set(bhttp::field::authorization, "Bearer server-token");
    }));
    ws.handshake("127.0.0.1", "/u/" + kToken + std::string(kRemoteControlPath) + "?v=1");
    for (const char* text : {"one", "two"}) {
      ws.write(asio::buffer(std::string(text)));
      beast::flat_buffer reply;
      ws.read(reply);
      EXPECT_EQ(beast::buffers_to_string(reply.data()), std::string("echo:") + text);
    }
    ws.close(websocket::close_code::normal);
  }
  EXPECT_EQ(backend.target_, std::string(kRemoteControlPath) + "?v=1");
  EXPECT_EQ(backend.authorization_, "Bearer server-token");
}

TEST_F(AccountPassthroughTest, RemoteControlWebSocketLeavesThroughTheUsersProxy) {
  EchoBackend backend;
  testing::LoopbackProxy proxy(testing::LoopbackProxy::Kind::HttpConnect,
                               testing::LoopbackProxy::Credentials{"bob", "pw"});
  proxy.alias_to_loopback("chatgpt.com");
  settings::EgressProxySettings egress;
  egress.openai_via_proxy = true;
  egress.proxy_url = proxy.url();
  ASSERT_TRUE(settings::set_egress_proxy(egress));
  start_server(fmt::format("http://chatgpt.com:{}", backend.port()));
  {
    asio::io_context io;
    websocket::stream<asio::ip::tcp::socket> ws(io);
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port_});
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.set(bhttp::field::authorization, "Bearer server-token");
    }));
    ws.handshake("127.0.0.1", "/u/" + kToken + std::string(kRemoteControlPath));
    ws.binary(true);
    const std::string payload(70'000, 'x');
    ws.write(asio::buffer(payload));
    beast::flat_buffer reply;
    ws.read(reply);
    EXPECT_EQ(beast::buffers_to_string(reply.data()), "echo:" + payload);
    ws.close(websocket::close_code::normal);
  }
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{fmt::format("chatgpt.com:{}", backend.port())});
  EXPECT_EQ(proxy.refused_count(), 0u);
}

TEST_F(AccountPassthroughTest, StoppingTheProxyClosesRelays) {
  EchoBackend backend;
  start_server(fmt::format("http://127.0.0.1:{}", backend.port()));
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port_});
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
    request.set(bhttp::field::authorization, "Bearer server-token");
  }));
  ws.handshake("127.0.0.1", "/u/" + kToken + std::string(kRemoteControlPath));
  ws.write(asio::buffer(std::string("ping")));
  beast::flat_buffer reply;
  ws.read(reply);
  (void)server_->shutdown();
  server_.reset();
  beast::flat_buffer after;
  beast::error_code ec;
  ws.read(after, ec);
  EXPECT_TRUE(ec) << "the relay ends with the proxy";
}

TEST_F(AccountPassthroughTest, OfficialTrafficLeavesThroughTheUsersSocksProxy) {
  testing::LoopbackProxy socks(testing::LoopbackProxy::Kind::Socks5,
                               testing::LoopbackProxy::Credentials{"alice", "pw"});
  socks.alias_to_loopback("api.chatgpt.com");
  upstream_.set_reply(MockReply::json(200, R"({"via":"proxy"})"));
  settings::EgressProxySettings egress;
  egress.openai_via_proxy = true;
  egress.proxy_url = socks.url();
  ASSERT_TRUE(settings::set_egress_proxy(egress));
  start_server(fmt::format("http://api.chatgpt.com:{}", upstream_.port()));
  EXPECT_EQ(send("GET", "/backend-api/me").body, R"({"via":"proxy"})");
  EXPECT_EQ(socks.targets(), std::vector<std::string>{fmt::format("api.chatgpt.com:{}", upstream_.port())});
  EXPECT_EQ(socks.refused_count(), 0u);
}

}  // namespace
}  // namespace larkspan::proxy::account_passthrough
