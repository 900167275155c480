// The hop through an outbound proxy against scripted loopback proxies: the exact
// bytes of HTTP CONNECT and SOCKS5, and every refusal the proxy can answer with.
#include "net/egress/proxy_hop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/loopback_peers.hpp"
#include "support/run_on_runtime.hpp"

namespace larkspan::net::egress {
namespace {

namespace asio = boost::asio;
using testing::PeerStep;
using testing::ScriptedPeer;

// Runs the hop against a scripted proxy on loopback.
std::expected<std::string, std::string> hop(ScriptedPeer& peer, std::string proxy_url, std::string host,
                                            std::uint16_t port) {
  return testing::run_on_runtime([&]() -> asio::awaitable<std::expected<std::string, std::string>> {
    auto proxy = parse_upstream_proxy(proxy_url, 0);
    if (!proxy) co_return std::unexpected(proxy.error().display());
    proxy->host = "127.0.0.1";
    proxy->port = peer.port();
    auto connection = co_await connect_target("127.0.0.1", peer.port(), std::nullopt, 0);
    if (!connection) co_return std::unexpected(connection.error().display());
    auto result = co_await connect_via_upstream_proxy(std::move(connection->stream), *proxy, host, port);
    if (!result) co_return std::unexpected(result.error().display());
    co_return result->leftover;
  }());
}

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(HttpConnectHop, RequestBytesWithAndWithoutCredentials) {
  {
    ScriptedPeer peer({PeerStep::read_head(), PeerStep::send("HTTP/1.1 200 OK\r\n\r\n"), PeerStep::close()});
    ASSERT_TRUE(hop(peer, "http://proxy.example", "2001:db8::1", 443));
    EXPECT_EQ(peer.received(),
              "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\nProxy-Connection: "
              "keep-alive\r\n\r\n");
  }
  {
    ScriptedPeer peer({PeerStep::read_head(), PeerStep::send("HTTP/1.1 200 OK\r\n\r\n"), PeerStep::close()});
    ASSERT_TRUE(hop(peer, "http://user:pass@proxy.example", "2001:db8::1", 443));
    EXPECT_EQ(peer.received(),
              "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\nProxy-Authorization: Basic "
              "dXNlcjpwYXNz\r\n"
              "Proxy-Connection: keep-alive\r\n\r\n");
  }
}

TEST(HttpConnectHop, ReplyHeads) {
  struct Case {
    std::string reply;
    bool close_after;
    std::expected<std::string, std::string> expected;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\nabc", false, std::string("abc")},
      {"HTTP/1.1 204 No Content\r\n\r\n", false, std::string()},
      {"HTTP/1.1 +200 OK\r\n\r\n", false, std::string()},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", false,
       std::unexpected(std::string("服务端代理拒绝 CONNECT: HTTP/1.1 407 Proxy Authentication Required"))},
      {"HTTP/1.1 -200 OK\r\n\r\n", false,
       std::unexpected(std::string("服务端代理响应无法读取: HTTP/1.1 -200 OK"))},
      {"HTTP/1.1 2x0 OK\r\n\r\n", false,
       std::unexpected(std::string("服务端代理响应无法读取: HTTP/1.1 2x0 OK"))},
      {"HTTP/1.1\r\n\r\n", false, std::unexpected(std::string("服务端代理响应无法读取: HTTP/1.1"))},
      {std::string(20000, 'x'), false, std::unexpected(std::string("请求头超出上限"))},
      {"HTTP/1.1 200 OK\r\n", true, std::unexpected(std::string("连接在收到完整请求头前关闭"))},
  };
  for (const auto& c : cases) {
    std::vector<PeerStep> script{PeerStep::read_head(), PeerStep::send(c.reply)};
    if (c.close_after) script.push_back(PeerStep::close());
    ScriptedPeer peer(std::move(script));
    auto result = hop(peer, "http://proxy.example", "target.example", 443);
    EXPECT_EQ(result, c.expected) << c.reply.substr(0, 40);
  }
}

TEST(Socks5Hop, ConnectRequestBytes) {
  const std::string ok_reply = bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
  for (const char* scheme : {"socks5h://proxy.example", "socks5://proxy.example"}) {
    ScriptedPeer peer({PeerStep::read(3), PeerStep::send(bytes({5, 0})), PeerStep::read(5 + 11 + 2),
                       PeerStep::send(ok_reply), PeerStep::close()});
    ASSERT_TRUE(hop(peer, scheme, "example.com", 443));
    EXPECT_EQ(peer.received(), bytes({5, 1, 0, 5, 1, 0, 3, 11}) + "example.com" + bytes({1, 0xBB})) << scheme;
  }
  ScriptedPeer peer({PeerStep::read(3), PeerStep::send(bytes({5, 0})), PeerStep::read(10),
                     PeerStep::send(ok_reply), PeerStep::close()});
  ASSERT_TRUE(hop(peer, "socks5h://proxy.example", "192.0.2.1", 80));
  EXPECT_EQ(peer.received(), bytes({5, 1, 0, 5, 1, 0, 1, 0xC0, 0, 2, 1, 0, 0x50}));
}

TEST(Socks5Hop, UserNameAndPassword) {
  const std::string user(255, 'u');
  ScriptedPeer peer({PeerStep::read(4), PeerStep::send(bytes({5, 2})), PeerStep::read(2 + 255 + 1 + 2),
                     PeerStep::send(bytes({1, 0})), PeerStep::read(10),
                     PeerStep::send(bytes({5, 0, 0, 3, 1, 'x', 0, 0})), PeerStep::close()});
  ASSERT_TRUE(hop(peer, "socks5://" + user + ":pw@proxy.example", "192.0.2.1", 80));
  EXPECT_EQ(peer.received(), bytes({5, 2, 0, 2, 1, 255}) + user + bytes({2}) + "pw" +
                                 bytes({5, 1, 0, 1, 0xC0, 0, 2, 1, 0, 0x50}));

  ScriptedPeer refused({PeerStep::read(4), PeerStep::send(bytes({5, 2})), PeerStep::read(2 + 1 + 1 + 1),
                        PeerStep::send(bytes({1, 1})), PeerStep::close()});
  EXPECT_EQ(hop(refused, "socks5://u:p@proxy.example", "192.0.2.1", 80),
            std::unexpected(std::string("SOCKS5 代理拒绝了账号密码")));

  ScriptedPeer long_user({PeerStep::read(4), PeerStep::send(bytes({5, 2}))});
  EXPECT_EQ(hop(long_user, "socks5://" + std::string(256, 'u') + ":p@proxy.example", "192.0.2.1", 80),
            std::unexpected(std::string("SOCKS5 账号或密码超过 255 字节")));
  EXPECT_EQ(long_user.received(), bytes({5, 2, 0, 2}));
}

TEST(Socks5Hop, Refusals) {
  struct Case {
    std::vector<PeerStep> script;
    const char* error;
  };
  std::vector<Case> cases;
  cases.push_back({{PeerStep::read(3), PeerStep::send(bytes({5, 2}))},
                   "SOCKS5 代理需要账号密码。\n请在代理地址中填写。"});
  cases.push_back({{PeerStep::read(3), PeerStep::send(bytes({4, 0}))}, "服务端不是 SOCKS5 代理（版本 4）"});
  cases.push_back(
      {{PeerStep::read(3), PeerStep::send(bytes({5, 3}))}, "SOCKS5 代理选择的验证方式不支持。\n方式：0x03"});
  cases.push_back({{PeerStep::read(3), PeerStep::send(bytes({5, 0xFF}))}, "SOCKS5 代理拒绝了所有认证方式"});
  cases.push_back({{PeerStep::read(3), PeerStep::close()}, "读取 SOCKS5 方法失败。\nearly eof"});
  cases.push_back({{PeerStep::read(3), PeerStep::send(bytes({5, 0})), PeerStep::read(10),
                    PeerStep::send(bytes({5, 5, 0, 1}))},
                   "SOCKS5 代理拒绝连接 192.0.2.1:80: connection refused"});
  cases.push_back({{PeerStep::read(3), PeerStep::send(bytes({5, 0})), PeerStep::read(10),
                    PeerStep::send(bytes({5, 0x2A, 0, 1}))},
                   "SOCKS5 代理拒绝连接 192.0.2.1:80: unknown error"});
  cases.push_back({{PeerStep::read(3), PeerStep::send(bytes({5, 0})), PeerStep::read(10),
                    PeerStep::send(bytes({5, 0, 0, 2}))},
                   "SOCKS5 绑定地址类型未知 0x02"});
  for (auto& c : cases) {
    c.script.push_back(PeerStep::close());
    ScriptedPeer peer(std::move(c.script));
    EXPECT_EQ(hop(peer, "socks5h://proxy.example", "192.0.2.1", 80), std::unexpected(std::string(c.error)));
  }
}

TEST(ProxyHop, UnsupportedSchemeSendsNothing) {
  ScriptedPeer peer({PeerStep::close()});
  EXPECT_EQ(hop(peer, "ftp://proxy.example", "192.0.2.1", 80),
            std::unexpected(std::string("不支持的服务端代理协议 ftp")));
  EXPECT_EQ(peer.received(), "");
}

TEST(ProxyHop, DirectConnectionToAClosedPortNamesTheTarget) {
  std::uint16_t closed_port = 0;
  {
    ScriptedPeer peer({PeerStep::close()});
    closed_port = peer.port();
    testing::RawClient wake(peer.port());
  }
  auto result = testing::run_on_runtime(connect_target("127.0.0.1", closed_port, std::nullopt, 0));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().display().starts_with(fmt::format("直连 127.0.0.1:{} 失败。\n", closed_port)))
      << result.error().display();
}

}  // namespace
}  // namespace larkspan::net::egress
