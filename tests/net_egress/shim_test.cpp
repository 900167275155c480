// The egress shim on loopback: its credential, the fixed replies, the CONNECT
// tunnel, the absolute-form rewrite, its limits, and the routes through the
// user's HTTP CONNECT and SOCKS5 proxies and a managed exit proxy.
#include "net/egress/shim.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "net/egress/upstream_proxy.hpp"
#include "support/loopback_peers.hpp"
#include "support/loopback_proxies.hpp"

namespace larkspan::net::egress {
namespace {

using testing::EchoServer;
using testing::HeadRecorder;
using testing::LoopbackProxy;
using testing::RawClient;

constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

RouteResolver fixed_route(ShimRoute route) {
  return [route] { return RouteResult(route); };
}

std::shared_ptr<ShimServer> start_shim(ShimRoute route = {}, ShimLimits limits = {}) {
  auto shim = ShimServer::start(fixed_route(std::move(route)), limits);
  EXPECT_TRUE(shim) << shim.error().display();
  return *shim;
}

std::string auth_line(const ShimServer& shim) {
  return fmt::format("Proxy-Authorization: Basic {}\r\n",
                     basic_credentials(shim.endpoint().user, shim.endpoint().password));
}

TEST(EgressShim, ConnectTunnelCarriesBytesAfterTheHeadBothWays) {
  EchoServer echo;
  auto shim = start_shim();
  RawClient client(shim->endpoint().port);
  client.send(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n{}\r\nearly", echo.port(), auth_line(*shim)));
  EXPECT_EQ(client.read(kEstablished.size()), kEstablished);
  EXPECT_EQ(client.read(5), "early");
  client.send("later");
  EXPECT_EQ(client.read(5), "later");
  client.shutdown_write();
  EXPECT_EQ(client.read_all(), "");
  shim->stop();
}

// Bulk bytes pass the tunnel intact both ways at once (the sockets are spliced in the
// kernel), and a tunnel with nothing moving is closed at its idle limit.
TEST(EgressShim, TunnelMovesBulkBytesAndEndsWhenIdle) {
  EchoServer echo;
  auto shim = start_shim();
  RawClient client(shim->endpoint().port);
  client.send(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n{}\r\n", echo.port(), auth_line(*shim)));
  ASSERT_EQ(client.read(kEstablished.size()), kEstablished);
  std::string payload(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 131) % 251);
  std::thread sender([&] { client.send(payload); });
  const std::string echoed = client.read(payload.size());
  sender.join();
  EXPECT_TRUE(echoed == payload) << echoed.size();
  shim->stop();

  ShimLimits limits;
  limits.idle_timeout = std::chrono::milliseconds(200);
  auto quiet_shim = start_shim({}, limits);
  RawClient idle(quiet_shim->endpoint().port);
  idle.send(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n{}\r\n", echo.port(), auth_line(*quiet_shim)));
  ASSERT_EQ(idle.read(kEstablished.size()), kEstablished);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(idle.read_all(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  quiet_shim->stop();
}

TEST(EgressShim, FixedRepliesOfTheFirstRequest) {
  HeadRecorder target("HTTP/1.1 204 No Content\r\n\r\n");
  auto shim = start_shim();
  const std::string auth = auth_line(*shim);
  const std::uint16_t own = shim->endpoint().port;
  struct Case {
    std::string request;
    std::string reply;
  };
  const std::string bad_request =
      "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  const std::vector<Case> cases = {
      {fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n{}\r\n", own, auth), "HTTP/1.1 403 Forbidden\r\n\r\n"},
      {fmt::format("CONNECT localhost:15721 HTTP/1.1\r\n{}\r\n", auth), "HTTP/1.1 403 Forbidden\r\n\r\n"},
      {fmt::format("connect 127.0.0.1:{} HTTP/1.1\r\n{}\r\n", target.port(), auth),
       std::string(kEstablished)},
      {fmt::format("GET /path HTTP/1.1\r\nHost: a\r\n{}\r\n", auth), bad_request},
      {fmt::format("GET https://example.com/ HTTP/1.1\r\n{}\r\n", auth), bad_request},
      {fmt::format("GET http://u:p@127.0.0.1:{}/ HTTP/1.1\r\n{}\r\n", target.port(), auth), bad_request},
      {fmt::format("GET http://127.0.0.1:{}/ HTTP/1.1\r\n{}\r\n", own, auth),
       "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\n", target.port()),
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"larkspan-egress\"\r\n"
       "Connection: close\r\nContent-Length: 0\r\n\r\n"},
      {fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\nProxy-Authorization: Basic {}\r\n\r\n", target.port(),
                   basic_credentials("larkspan", "wrong")),
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"larkspan-egress\"\r\n"
       "Connection: close\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    RawClient client(own);
    client.send(c.request);
    EXPECT_EQ(client.read(c.reply.size()), c.reply) << c.request;
  }
  shim->stop();
}

TEST(EgressShim, AbsoluteFormIsRewrittenToOriginForm) {
  HeadRecorder target("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  auto shim = start_shim();
  RawClient client(shim->endpoint().port);
  client.send(fmt::format(
      "GET http://127.0.0.1:{}/a/../a?b=1#frag HTTP/1.1\r\nHost: ignored\r\nConnection: keep-alive\r\n"
      "Proxy-Connection: keep-alive\r\n{}Accept: */*\r\n\r\nbody",
      target.port(), auth_line(*shim)));
  EXPECT_EQ(client.read_all(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(
      target.head(),
      fmt::format("GET /a?b=1 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: */*\r\nConnection: close\r\n\r\nbody",
                  target.port()));
  shim->stop();
}

TEST(EgressShim, UpgradeRequestKeepsItsUpgradeHeader) {
  HeadRecorder target("HTTP/1.1 101 Switching Protocols\r\n\r\n");
  auto shim = start_shim();
  RawClient client(shim->endpoint().port);
  client.send(fmt::format(
      "GET http://127.0.0.1:{}/ws HTTP/1.1\r\n{}Upgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
      target.port(), auth_line(*shim)));
  client.read_all();
  EXPECT_EQ(target.head(),
            fmt::format(
                "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
                target.port()));
  shim->stop();
}

TEST(EgressShim, DirectForwardingToTheUsersHttpProxyAddsOneProxyAuthorization) {
  HeadRecorder upstream_proxy("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  auto shim =
      start_shim(ShimRoute{fmt::format("http://alice:secret@127.0.0.1:{}", upstream_proxy.port()), {}, {}});
  RawClient client(shim->endpoint().port);
  client.send(fmt::format("GET http://192.0.2.10/x HTTP/1.1\r\n{}\r\n", auth_line(*shim)));
  client.read_all();
  EXPECT_EQ(upstream_proxy.head(), fmt::format("GET http://192.0.2.10/x HTTP/1.1\r\nHost: 192.0.2.10:80\r\n"
                                               "Proxy-Authorization: Basic {}\r\nConnection: close\r\n\r\n",
                                               basic_credentials("alice", "secret")));
  shim->stop();
}

TEST(EgressShim, DirectForwardingSendsNoFragment) {
  // The target names an address the loopback proxy stands in for; nothing connects to it.
  HeadRecorder upstream_proxy("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  auto shim = start_shim(ShimRoute{fmt::format("http://127.0.0.1:{}", upstream_proxy.port()), {}, {}});
  RawClient client(shim->endpoint().port);
  client.send(fmt::format("GET http://192.0.2.10/a?b=1#frag HTTP/1.1\r\n{}\r\n", auth_line(*shim)));
  client.read_all();
  EXPECT_EQ(upstream_proxy.head(),
            "GET http://192.0.2.10/a?b=1 HTTP/1.1\r\nHost: 192.0.2.10:80\r\nConnection: close\r\n\r\n");
  shim->stop();
}

TEST(EgressShim, ResolverFailureAnswers502WithoutReading) {
  auto shim = ShimServer::start([] { return RouteResult(std::unexpected(AppError::msg("代理设置无效"))); });
  ASSERT_TRUE(shim);
  RawClient client((*shim)->endpoint().port);
  EXPECT_EQ(client.read_all(), "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  (*shim)->stop();
}

TEST(EgressShim, ConnectorFailureAnswers502) {
  std::uint16_t closed_port = 0;
  {
    EchoServer gone;
    closed_port = gone.port();
  }
  auto shim = start_shim();
  RawClient client(shim->endpoint().port);
  client.send(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n{}\r\n", closed_port, auth_line(*shim)));
  EXPECT_EQ(client.read_all(), "HTTP/1.1 502 Bad Gateway\r\n\r\n");
  shim->stop();
}

TEST(EgressShim, SilentClientIsClosedAfterTheHeadTime) {
  ShimLimits limits;
  limits.head_timeout = std::chrono::milliseconds(200);
  auto shim = start_shim({}, limits);
  RawClient client(shim->endpoint().port);
  client.send("CONNECT 127.0.0.1:1 HTTP/1.1\r\n");
  EXPECT_EQ(client.read_all(), "");
  shim->stop();
}

TEST(EgressShim, OversizedHeadIsRefusedWithoutReply) {
  auto shim = start_shim();
  RawClient client(shim->endpoint().port);
  client.send("GET http://x/ HTTP/1.1\r\nX: " + std::string(16400, 'a'));
  EXPECT_EQ(client.read_all(), "");
  shim->stop();
}

TEST(EgressShim, ConnectionsOverTheCapAreTurnedAway) {
  EchoServer echo;
  ShimLimits limits;
  limits.max_connections = 1;
  auto shim = start_shim({}, limits);
  RawClient first(shim->endpoint().port);
  first.send(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n{}\r\n", echo.port(), auth_line(*shim)));
  ASSERT_EQ(first.read(kEstablished.size()), kEstablished);
  RawClient second(shim->endpoint().port);
  EXPECT_EQ(second.read_all(),
            "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  first.send("still open");
  EXPECT_EQ(first.read(10), "still open");
  shim->stop();
}

// Another local user without the credential holds many idle connections: they are
// kept apart from the authenticated ones (and the oldest give way), so the
// program's own request still gets through.
TEST(EgressShim, IdleConnectionsWithoutTheCredentialDoNotStarveAuthorisedOnes) {
  EchoServer echo;
  auto shim = start_shim();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<RawClient>(shim->endpoint().port));
    if (i % 2 == 1) idle.back()->send("CONNECT 127.0.0.1:1 HTTP/1.1\r\n");  // half a head
  }
  RawClient client(shim->endpoint().port);
  client.send(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n{}\r\nping", echo.port(), auth_line(*shim)));
  EXPECT_EQ(client.read(kEstablished.size() + 4), std::string(kEstablished) + "ping");
  EXPECT_LE(shim->unauthenticated_connections(), ShimLimits{}.max_unauthenticated);
  EXPECT_EQ(shim->active_connections(), 1u);
  // The oldest idle ones were closed to make room.
  EXPECT_EQ(idle.front()->read_all(), "");
  shim->stop();

  // With the authenticated cap full, only a connection holding the credential counts:
  // idle ones beside it never take its place.
  ShimLimits limits;
  limits.max_connections = 1;
  limits.max_unauthenticated = 4;
  limits.head_timeout = std::chrono::milliseconds(300);
  auto small = start_shim({}, limits);
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < 10; ++i) waiting.push_back(std::make_unique<RawClient>(small->endpoint().port));
  RawClient first(small->endpoint().port);
  first.send(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n{}\r\nhi", echo.port(), auth_line(*small)));
  EXPECT_EQ(first.read(kEstablished.size() + 2), std::string(kEstablished) + "hi");
  // Those that stay silent are closed at the credential deadline.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(waiting.back()->read_all(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  small->stop();
}

// A CONNECT target must be a host and a port: anything else is dropped without a
// reply and never reaches the user's proxy.
TEST(EgressShim, ConnectTargetsThatAreNotHostAndPortNeverReachTheUsersProxy) {
  LoopbackProxy proxy(LoopbackProxy::Kind::HttpConnect);
  auto shim = start_shim(ShimRoute{proxy.url(), {}, {}});
  const std::vector<std::string> targets = {
      "user@127.0.0.1:443", std::string("127.0.0.1\0.evil:443", 19), "127.0.0.1/x:443", ":443",
      "[127.0.0.1]:443",
  };
  for (const auto& target : targets) {
    RawClient client(shim->endpoint().port);
    client.send(fmt::format("CONNECT {} HTTP/1.1\r\n{}\r\n", target, auth_line(*shim)));
    EXPECT_EQ(client.read_all(), "") << target;
  }
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{});
  shim->stop();
}

TEST(EgressShim, RoutesThroughTheUsersProxiesWithCredentials) {
  EchoServer echo;
  const LoopbackProxy::Credentials credentials{"alice", "s3cret"};
  LoopbackProxy http_proxy(LoopbackProxy::Kind::HttpConnect, credentials);
  LoopbackProxy socks_proxy(LoopbackProxy::Kind::Socks5, credentials);
  for (LoopbackProxy* proxy : {&http_proxy, &socks_proxy}) {
    auto shim = start_shim(ShimRoute{proxy->url(), {}, {}});
    RawClient client(shim->endpoint().port);
    client.send(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n{}\r\nping", echo.port(), auth_line(*shim)));
    EXPECT_EQ(client.read(kEstablished.size() + 4), std::string(kEstablished) + "ping") << proxy->url();
    EXPECT_EQ(proxy->targets(), std::vector<std::string>{fmt::format("127.0.0.1:{}", echo.port())});
    EXPECT_EQ(proxy->refused_count(), 0u);
    shim->stop();
  }
}

TEST(EgressShim, ManagedExitProxyIsReachedThroughTheUsersProxy) {
  EchoServer echo;
  LoopbackProxy first_hop(LoopbackProxy::Kind::Socks5, LoopbackProxy::Credentials{"u", "p"});
  LoopbackProxy exit_proxy(LoopbackProxy::Kind::HttpConnect, LoopbackProxy::Credentials{"exit", "key"});
  auto shim = start_shim(ShimRoute{first_hop.url(), exit_proxy.url(), {}});
  RawClient client(shim->endpoint().port);
  client.send(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n{}\r\nhi", echo.port(), auth_line(*shim)));
  EXPECT_EQ(client.read(kEstablished.size() + 2), std::string(kEstablished) + "hi");
  EXPECT_EQ(first_hop.targets(), std::vector<std::string>{fmt::format("127.0.0.1:{}", exit_proxy.port())});
  EXPECT_EQ(exit_proxy.targets(), std::vector<std::string>{fmt::format("127.0.0.1:{}", echo.port())});
  shim->stop();

  auto socks_exit = start_shim(ShimRoute{std::nullopt, "socks5://127.0.0.1:1080", {}});
  RawClient refused(socks_exit->endpoint().port);
  refused.send(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n{}\r\n", echo.port(), auth_line(*socks_exit)));
  EXPECT_EQ(refused.read_all(), "HTTP/1.1 502 Bad Gateway\r\n\r\n");
  socks_exit->stop();
}

}  // namespace
}  // namespace larkspan::net::egress
