// The WebSocket byte-stream bridge and the managed network tunnel against a
// loopback console: message sizes, text and close handling, the tunnel request,
// the console's refusals and the recorded outcome.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <thread>

#include "net/egress/binding.hpp"
#include "net/egress/shim.hpp"
#include "net/egress/status.hpp"
#include "net/egress/upstream_proxy.hpp"
#include "net/egress/websocket_bridge.hpp"
#include "support/loopback_peers.hpp"
#include "support/run_on_runtime.hpp"
#include "support/temp_home.hpp"

namespace larkspan::net::egress {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A WebSocket server for one connection at a time: records the upgrade request
// and the messages, echoes binary messages, or refuses with a fixed answer.
class FakeConsole {
 public:
  struct Options {
    unsigned refuse_status = 0;
    std::string refuse_body;
    std::string send_text_first;
    bool close_after_first = false;
  };

  explicit FakeConsole(Options options)
      : options_(std::move(options)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeConsole() {
    beast::error_code ignored;
    acceptor_.close(ignored);
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }

  struct Seen {
    std::string target;
    std::string authorization;
    std::vector<std::size_t> message_sizes;
    std::string payload;
    bool closed_without_code = false;
  };
  Seen wait_done() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done_; });
    return seen_;
  }

 private:
  void serve() {
    Seen seen;
    try {
      asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket);
      beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(socket, buffer, request);
      seen.target = std::string(request.target());
      seen.authorization = std::string(request[http::field::authorization]);
      if (options_.refuse_status != 0) {
        http::response<http::string_body> refusal(static_cast<http::status>(options_.refuse_status), 11);
        refusal.body() = options_.refuse_body;
        refusal.prepare_payload();
        http::write(socket, refusal);
      } else {
        websocket::stream<asio::ip::tcp::socket> ws(std::move(socket));
        ws.accept(request);
        if (!options_.send_text_first.empty()) {
          ws.text(true);
          ws.write(asio::buffer(options_.send_text_first));
        }
        if (options_.close_after_first) {
          ws.close(websocket::close_code::normal);
        }
        for (;;) {
          beast::flat_buffer message;
          beast::error_code ec;
          ws.read(message, ec);
          if (ec == websocket::error::closed) {
            seen.closed_without_code = ws.reason().code == websocket::close_code::none;
            break;
          }
          if (ec) break;
          seen.message_sizes.push_back(message.size());
          seen.payload += beast::buffers_to_string(message.data());
          ws.binary(true);
          ws.write(message.data(), ec);
          if (ec) break;
        }
      }
    } catch (const std::exception&) {
    }
    std::lock_guard lock(mutex_);
    seen_ = std::move(seen);
    done_ = true;
    cv_.notify_all();
  }

  Options options_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  Seen seen_;
};

// A bridged byte stream to the console's "/bridge".
asio::awaitable<BoxedStream> open_bridge(std::uint16_t port) {
  auto connection = co_await connect_target("127.0.0.1", port, std::nullopt, 0);
  EXPECT_TRUE(connection);
  WebSocket ws(std::move(connection->stream));
  co_await ws.async_handshake(fmt::format("127.0.0.1:{}", port), "/bridge", asio::use_awaitable);
  co_return websocket_byte_stream(std::move(ws));
}

asio::awaitable<std::string> read_exactly(BoxedStream& stream, std::size_t n) {
  std::string out(n, '\0');
  auto [ec, got] = co_await asio::async_read(stream, asio::buffer(out), kTuple);
  out.resize(got);
  co_return out;
}

TEST(WebSocketBridge, ChunksAreBinaryMessagesOfAtMost16KiB) {
  FakeConsole console({});
  std::string payload(40000, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  const std::string echoed = testing::run_on_runtime([&]() -> asio::awaitable<std::string> {
    BoxedStream stream = co_await open_bridge(console.port());
    co_await write_all(stream, payload);
    std::string back = co_await read_exactly(stream, payload.size());
    stream.close();
    co_return back;
  }());
  EXPECT_EQ(echoed, payload);
  auto seen = console.wait_done();
  EXPECT_EQ(seen.payload, payload);
  for (auto size : seen.message_sizes) EXPECT_LE(size, 16384u);
  EXPECT_TRUE(seen.closed_without_code);
}

TEST(WebSocketBridge, TextArrivesAsBytesAndACloseEndsTheStream) {
  FakeConsole console({0, "", "héllo", true});
  const std::string read = testing::run_on_runtime([&]() -> asio::awaitable<std::string> {
    BoxedStream stream = co_await open_bridge(console.port());
    std::string all;
    char buffer[256];
    for (;;) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), kTuple);
      all.append(buffer, n);
      if (ec) break;
    }
    co_return all;
  }());
  EXPECT_EQ(read, "héllo");
}

TEST(ConsoleAddress, TrustAndScheme) {
  const std::vector<std::string> trusted = {"https://console.example", "http://dev.example:8080"};
  EXPECT_EQ(check_console_address("https://console.example:443/x", trusted, false), true);
  EXPECT_EQ(check_console_address("http://dev.example:8080", trusted, true), false);
  EXPECT_EQ(check_console_address("http://dev.example:8080", trusted, false).error().display(),
            "Console 地址必须使用 HTTPS");
  EXPECT_EQ(check_console_address("https://other.example", trusted, false).error().display(),
            "Console 地址不在信任列表内");
  EXPECT_EQ(check_console_address("ftp://console.example:443", {"ftp://console.example:443"}, false)
                .error()
                .display(),
            "Console 地址协议不支持: ftp");
  // A port past 65535 names no origin (Boost.URL alone reads ":80800" as 15264 on both sides).
  EXPECT_EQ(check_console_address("https://console.example:80800", {"https://console.example:80800"}, false)
                .error()
                .display(),
            "Console 地址不在信任列表内");
  EXPECT_EQ(check_console_address("https://console.example:80800", {"https://console.example:15264"}, false)
                .error()
                .display(),
            "Console 地址不在信任列表内");
}

TEST(ConsoleAddress, RefusalCodes) {
  struct Case {
    unsigned status;
    const char* body;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {403, R"({"error":{"code":"egress_busy"}})", "tunnel_busy", "Console 拒绝了隧道: HTTP 403 egress_busy"},
      {400, R"({"error":{"code":"egress_unavailable"}})", "tunnel_destination",
       "Console 拒绝了隧道: HTTP 400 egress_unavailable"},
      {503, "", "tunnel_unavailable", "Console 拒绝了隧道: HTTP 503 "},
      {500, "oops", "tunnel_refused", "Console 拒绝了隧道: HTTP 500 "},
      {429, R"({"error":{"code":5}})", "tunnel_busy", "Console 拒绝了隧道: HTTP 429 "},
  };
  for (const auto& c : cases) {
    auto [code, message] = tunnel_refusal_code(c.status, c.body);
    EXPECT_EQ(code, c.code) << c.status;
    EXPECT_EQ(message, c.message) << c.status;
  }
}

// A console binding whose sync address is the fake console.
struct ConsoleBinding {
  testing::TempHome home;
  std::uint16_t console_port;
  explicit ConsoleBinding(std::uint16_t port) : console_port(port) {
    net::egress::set_managed_connection_source([port]() -> std::optional<net::egress::ManagedConnection> {
      net::egress::ManagedConnection c;
      c.credential_id = "cred";
      const std::string console = fmt::format("http://127.0.0.1:{}", port);
      c.sync = TunnelCredentials{console + "/base?x=1", "sync-secret"};
      c.console_origins = {console};
      c.is_service_url = [](std::string_view) { return true; };
      return c;
    });
    net::egress::EgressBinding binding;
    binding.mode = net::egress::EgressMode::Console;
    net::egress::save_marker(std::nullopt, "cred", binding);
  }
  ~ConsoleBinding() {
    net::egress::save_marker(std::nullopt, "cred", std::nullopt);
    net::egress::set_managed_connection_source({});
  }
};

TEST(ManagedTunnel, ShimConnectTravelsThroughTheConsole) {
  FakeConsole console({});
  ConsoleBinding binding(console.port());
  auto route = managed_tunnel_proxy();
  ASSERT_TRUE(route) << route.error().display();
  ASSERT_TRUE(route->tunnel);
  auto shim = ShimServer::start(managed_tunnel_proxy);
  ASSERT_TRUE(shim);
  {
    testing::RawClient client((*shim)->endpoint().port);
    client.send(fmt::format("CONNECT [::1]:443 HTTP/1.1\r\nProxy-Authorization: Basic {}\r\n\r\nhello",
                            basic_credentials((*shim)->endpoint().user, (*shim)->endpoint().password)));
    EXPECT_EQ(client.read(39 + 5), "HTTP/1.1 200 Connection Established\r\n\r\nhello");
  }
  auto seen = console.wait_done();
  EXPECT_EQ(seen.target, "/desktop/v1/egress/tunnel?host=%3A%3A1&port=443");
  EXPECT_EQ(seen.authorization, "") << "the sync credential never travels over plain http";
  EXPECT_EQ(net::egress::official_egress_status().error, std::nullopt);
  (*shim)->stop();
}

TEST(ManagedTunnel, RefusalIsRecordedAsTheOutcome) {
  FakeConsole console({429, R"({"error":{"code":"egress_busy"}})", "", false});
  ConsoleBinding binding(console.port());
  auto shim = ShimServer::start(managed_tunnel_proxy);
  ASSERT_TRUE(shim);
  testing::RawClient client((*shim)->endpoint().port);
  client.send(fmt::format("CONNECT example.com:443 HTTP/1.1\r\nProxy-Authorization: Basic {}\r\n\r\n",
                          basic_credentials((*shim)->endpoint().user, (*shim)->endpoint().password)));
  EXPECT_EQ(client.read_all(), "HTTP/1.1 502 Bad Gateway\r\n\r\n");
  auto status = net::egress::official_egress_status();
  EXPECT_EQ(status.mode, net::egress::EgressMode::Console);
  EXPECT_EQ(status.error, "tunnel_busy");
  (*shim)->stop();
}

}  // namespace
}  // namespace larkspan::net::egress
