// Outbound proxy settings, the outbound client builder and the managed-upstream address rules.
#include "proxy/upstream/egress.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/runtime/runtime.hpp"
#include "net/outbound_proxy/http_client.hpp"
#include "proxy/upstream/client_selection.hpp"
#include "proxy/upstream/outbound_client_builder.hpp"
#include "settings/accessors.hpp"
#include "settings/feature_settings.hpp"
#include "settings/store.hpp"
#include "support/loopback_proxies.hpp"
#include "support/mock_upstream.hpp"
#include "support/run_on_runtime.hpp"
#include "support/temp_home.hpp"

namespace larkspan::proxy::upstream {
namespace {
namespace asio = boost::asio;
using testing::run_on_runtime;
using upstream::EgressRoute;

TEST(Egress, OpenAiDomainsTakeTheOpenAiRoute) {
  EXPECT_FALSE(upstream::is_non_openai_url("https://CHATGPT.COM./backend-api"));
  EXPECT_FALSE(upstream::is_non_openai_url("https://api.openai.com/v1"));
  EXPECT_FALSE(upstream::is_non_openai_url("https://cdn.oaistatic.com/x"));
  EXPECT_TRUE(upstream::is_non_openai_url("https://notopenai.com/v1"));
  EXPECT_TRUE(upstream::is_non_openai_url("not a url"));
  EXPECT_TRUE(upstream::is_non_openai_url("https://api.example.com"));
}

TEST(Egress, ConfiguredProxyPerRoute) {
  testing::TempHome home;
  settings::EgressProxySettings s;
  s.openai_via_proxy = true;
  s.proxy_url = "127.0.0.1:7890";
  EXPECT_EQ(*upstream::configured_proxy_url(EgressRoute::Openai, s), "http://127.0.0.1:7890");
  EXPECT_EQ(*upstream::configured_proxy_url(EgressRoute::Relay, s), std::nullopt);
  s.proxy_url = "socks5://127.0.0.1:1080";
  EXPECT_EQ(*upstream::configured_proxy_url(EgressRoute::Openai, s), "socks5h://127.0.0.1:1080");
  s.proxy_url = "SOCKS5://127.0.0.1:1080";
  EXPECT_EQ(*upstream::configured_proxy_url(EgressRoute::Openai, s), "SOCKS5://127.0.0.1:1080");
  s.proxy_url = "ftp://127.0.0.1:21";
  EXPECT_FALSE(upstream::configured_proxy_url(EgressRoute::Openai, s));
  net::outbound_proxy::set_proxy_port(15999);
  s.proxy_url = "127.0.0.1:15999";
  auto self = upstream::configured_proxy_url(EgressRoute::Openai, s);
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().display(), "代理地址指向 Larkspan 自身。\n请改填 Clash 等本机代理的端口。");
  s.openai_via_proxy = false;
  EXPECT_EQ(*upstream::configured_proxy_url(EgressRoute::Openai, s), std::nullopt);
}

TEST(Egress, ProxyInputAndComposition) {
  EXPECT_EQ(upstream::normalize_proxy_input("socks5://127.0.0.1", "", "")->port, 1080);
  EXPECT_EQ(upstream::normalize_proxy_input("http://127.0.0.1", "", "")->port, 80);
  EXPECT_EQ(upstream::normalize_proxy_input("127.0.0.1", "", "").error().display(),
            "请填写端口。\n例如：127.0.0.1:7890");
  EXPECT_EQ(upstream::normalize_proxy_input("127.0.0.1:7890", "", "pw").error().display(),
            "填写了密码但账号为空");
  EXPECT_EQ(upstream::normalize_proxy_input("  ", "", "").error().display(), "请先填写代理地址");
  // Ports up to 65535; a larger one makes the address unreadable instead of wrapping.
  EXPECT_EQ(upstream::normalize_proxy_input("socks5://127.0.0.1:0", "", "")->port, 0);
  EXPECT_EQ(upstream::normalize_proxy_input("127.0.0.1:65535", "", "")->port, 65535);
  EXPECT_EQ(upstream::normalize_proxy_input("http://127.0.0.1:80800", "", "").error().display(),
            "代理地址无法读取。\nport out of range: 80800");
  EXPECT_EQ(upstream::normalize_proxy_input("127.0.0.1:65536", "", "").error().display(),
            "代理地址格式不正确。\n格式：host:port\n例如：127.0.0.1:7890");
  auto in = upstream::normalize_proxy_input("http://u%40x:p%25w@proxy.example:8080", "", "");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->username, "u@x");
  EXPECT_EQ(in->password, "p%w");
  auto url = upstream::compose_proxy_url("http", *in);
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "http://u%40x:p%25w@proxy.example:8080");
  EXPECT_EQ(upstream::percent_decode("a%2Fb%ZZ"), "a/b%ZZ");
  EXPECT_EQ(upstream::proxy_env("http://127.0.0.1:7890").at("NO_PROXY"), "localhost,127.0.0.1,::1");
  EXPECT_TRUE(upstream::proxy_env(std::nullopt).empty());
}

TEST(Egress, DetectProxyProbesThroughTheCandidate) {
  testing::MockUpstream mock;
  mock.set_reply(testing::MockReply::json(200, "{}"));
  testing::LoopbackProxy proxy(testing::LoopbackProxy::Kind::HttpConnect);
  // The probe's no-proxy list keeps loopback targets direct; the probe still succeeds.
  auto ok = run_on_runtime(upstream::detect_proxy(proxy.url(), mock.base_url() + "/trace"));
  EXPECT_TRUE(ok.ok);
  EXPECT_TRUE(ok.latency_ms.has_value());
  auto bad = run_on_runtime(upstream::detect_proxy("ftp://127.0.0.1:1", mock.base_url()));
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error_kind, "other");
  EXPECT_EQ(bad.error, "unsupported proxy scheme 'ftp'");
  mock.set_reply(testing::MockReply::json(503, "{}"));
  auto status = run_on_runtime(upstream::detect_proxy(proxy.url(), mock.base_url()));
  EXPECT_EQ(status.error, "Proxy test returned HTTP 503");
}

// Codex's children get the egress shim's address (never the user's proxy or its
// credentials) while a proxy is set for OpenAI traffic, and through the shim their
// requests leave by the user's proxy; the relay route hands its own proxy on.
TEST(Egress, ChildProcessesGetTheShimWhileAProxyIsSetForOpenAiTraffic) {
  testing::TempHome home;
  settings::testing::reset_settings_store();
  const codex_cli::EnvList inherited = {{"CODEX_HOME", "/x"}};
  auto env = inherited;
  ASSERT_TRUE(upstream::child_proxy_env(env, false));
  EXPECT_EQ(env, inherited) << "no proxy set: the environment stays as it is";

  testing::LoopbackProxy socks(testing::LoopbackProxy::Kind::Socks5,
                               testing::LoopbackProxy::Credentials{"alice", "s3cret"});
  socks.alias_to_loopback("api.openai.com");
  settings::EgressProxySettings egress_settings;
  egress_settings.openai_via_proxy = true;
  egress_settings.proxy_url = socks.url();
  ASSERT_TRUE(settings::set_egress_proxy(egress_settings));
  env = inherited;
  ASSERT_TRUE(upstream::codex_child_env()(env));
  std::map<std::string, std::string> set(env.begin() + 1, env.end());
  ASSERT_EQ(set.size(), 8u);
  const std::string shim = set.at("HTTPS_PROXY");
  EXPECT_TRUE(shim.starts_with("http://")) << "only a local HTTP proxy";
  EXPECT_NE(shim.find("@127.0.0.1:"), std::string::npos) << "with the shim's own credential";
  EXPECT_EQ(shim.find("s3cret"), std::string::npos);
  for (const char* name : {"HTTP_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
    EXPECT_EQ(set.at(name), shim) << name;
  EXPECT_EQ(set.at("NO_PROXY"), "localhost,127.0.0.1,::1");
  EXPECT_EQ(set.at("no_proxy"), "localhost,127.0.0.1,::1");

  testing::MockUpstream mock;
  mock.set_reply(testing::MockReply::json(200, R"({"via":"shim"})"));
  auto client = ::larkspan::http_client::Client::build(*upstream::apply_proxy({}, shim));
  ASSERT_TRUE(client);
  auto body = run_on_runtime([&]() -> asio::awaitable<std::string> {
    ::larkspan::http_client::Request r;
    r.url = "http://api.openai.com:" + std::to_string(mock.port()) + "/v1/models";
    auto response = co_await client->send(std::move(r));
    if (!response) co_return response.error().message;
    auto read = co_await response->read_all(1 << 20);
    co_return read ? *read : read.error().message;
  }());
  EXPECT_EQ(body, R"({"via":"shim"})");
  EXPECT_EQ(socks.targets(), std::vector<std::string>{"api.openai.com:" + std::to_string(mock.port())});

  env = inherited;
  ASSERT_TRUE(upstream::child_proxy_env(env, true));
  EXPECT_EQ(env, inherited) << "the relay route's switch is off";
  egress_settings.relay_via_proxy = true;
  ASSERT_TRUE(settings::set_egress_proxy(egress_settings));
  ASSERT_TRUE(upstream::child_proxy_env(env, true));
  std::map<std::string, std::string> relay(env.begin() + 1, env.end());
  ASSERT_EQ(relay.size(), 8u);
  EXPECT_EQ(relay.at("ALL_PROXY"), "socks5h://" + socks.url().substr(std::string_view("socks5://").size()));

  egress_settings.proxy_url = "ftp://127.0.0.1:21";
  ASSERT_TRUE(settings::set_egress_proxy(egress_settings));
  env = inherited;
  EXPECT_FALSE(upstream::child_proxy_env(env, false)) << "an unusable address keeps the child from starting";
  EXPECT_EQ(env, inherited);
  settings::testing::reset_settings_store();
}

TEST(OutboundBuilder, ProxyAddressesAndNoEnvironmentProxy) {
  EXPECT_EQ(normalize_outbound_proxy("127.0.0.1:7890"), "http://127.0.0.1:7890");
  EXPECT_EQ(normalize_outbound_proxy("socks5://127.0.0.1"), "socks5://127.0.0.1:1080");
  EXPECT_FALSE(normalize_outbound_proxy("ftp://127.0.0.1:21"));
  OutboundClientOptions o;
  EXPECT_EQ(build_http_client_with_proxy(std::string("ftp://127.0.0.1:21"), o).error().display(),
            "Invalid outbound proxy");

  testing::TempHome home;
  testing::MockUpstream mock;
  mock.set_reply(testing::MockReply::json(302, ""));
  testing::LoopbackProxy proxy(testing::LoopbackProxy::Kind::HttpConnect);
  ::setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
  ::setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  auto client = build_http_client(EgressRoute::Relay, o);
  ASSERT_TRUE(client);
  auto status = run_on_runtime([&]() -> asio::awaitable<int> {
    ::larkspan::http_client::Request r;
    r.url = mock.base_url() + "/feed";
    auto response = co_await client->send(std::move(r));
    co_return response ? response->status() : 0;
  }());
  EXPECT_EQ(status, 302);
  EXPECT_EQ(proxy.tunnel_count(), 0u);
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("HTTP_PROXY");
}

TEST(ManagedUpstream, PublicAddressRule) {
  struct Case {
    IpAddress address;
    bool public_address;
  };
  const std::vector<Case> cases = {
      {Ipv4{8, 8, 8, 8}, true},
      {Ipv4{10, 1, 2, 3}, false},
      {Ipv4{127, 0, 0, 1}, false},
      {Ipv4{100, 64, 0, 1}, false},
      {Ipv4{172, 31, 0, 1}, false},
      {Ipv4{172, 32, 0, 1}, true},
      {Ipv4{198, 18, 0, 1}, false},
      {Ipv4{224, 0, 0, 1}, false},
      {Ipv4{169, 254, 169, 254}, false},
      {*parse_ipv6("::1"), false},
      {*parse_ipv6("::"), false},
      {*parse_ipv6("::ffff:10.0.0.1"), false},
      {*parse_ipv6("2606:4700::1"), true},
      {*parse_ipv6("2001:db8::1"), false},
      {*parse_ipv6("fe80::1"), false},
      {*parse_ipv6("2002::1"), false},
      {*parse_ipv6("3fff::1"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_public_address(c.address).has_value(), c.public_address);
  EXPECT_TRUE(check_resolved_address(Ipv4{198, 18, 0, 1}, true));
  EXPECT_TRUE(check_resolved_address(*parse_ipv6("::ffff:198.19.0.1"), true));
  EXPECT_FALSE(check_resolved_address(Ipv4{198, 18, 0, 1}, false));
}

TEST(ManagedUpstream, RefusedUrlsAndResolvedNames) {
  testing::TempHome home;
  struct Case {
    std::string url;
    std::string text;
  };
  const std::string https_text = "The managed upstream must be an HTTPS URL without user info";
  const std::string private_text =
      "The managed upstream cannot point to this computer, a private network or a reserved address";
  const std::vector<Case> cases = {
      {"http://api.example.com/v1", https_text},
      {"https://user:pw@api.example.com/v1", https_text},
      {"https://127.0.0.1/v1", private_text},
      {"https://[::1]/v1", private_text},
      {"https://10.1.2.3/v1", private_text},
      {"https://localhost./v1", private_text},
      {"https://api.localhost/v1", private_text},
      // "localhost" itself is refused by name; a name that resolves to loopback is refused by its address.
      {"https://localhost/v1", private_text},
  };
  for (const auto& c : cases) {
    auto refusal = run_on_runtime([&]() -> asio::awaitable<std::optional<ProxyError>> {
      auto r = co_await managed_upstream_client(c.url, false);
      if (r) co_return std::nullopt;
      co_return r.error();
    }());
    ASSERT_TRUE(refusal) << c.url;
    EXPECT_EQ(refusal->kind, ProxyErrorKind::ForwardFailed);
    // The texts follow the user-interface language (Simplified Chinese by default).
    EXPECT_FALSE(refusal->detail.empty()) << c.url;
  }
  // A port past 65535 makes the URL invalid before any name or address is looked at
  // (Boost.URL alone would read ":80800" as 15264).
  for (const std::string port : {"65536", "80800"}) {
    auto refusal = run_on_runtime([&]() -> asio::awaitable<std::optional<ProxyError>> {
      auto r = co_await managed_upstream_client("https://93.184.216.34:" + port + "/v1", false);
      if (r) co_return std::nullopt;
      co_return r.error();
    }());
    ASSERT_TRUE(refusal) << port;
    EXPECT_EQ(refusal->detail, "托管上游地址无效") << port;
  }
}

}  // namespace
}  // namespace larkspan::proxy::upstream
