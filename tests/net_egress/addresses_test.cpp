// URL normalisation, upstream proxy addresses, the loop guard and CONNECT targets.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/support/url_normalize.hpp"
#include "net/egress/proxy_address.hpp"
#include "net/egress/shim.hpp"
#include "net/egress/upstream_proxy.hpp"
#include "net/outbound_proxy/http_client.hpp"
#include "settings/feature_settings.hpp"

namespace larkspan::net::egress {
namespace {

TEST(UrlNormalize, WhatwgFormsOverBoostUrl) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"http://127.1:8080", "http://127.0.0.1:8080/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://1.2.3/", "http://1.2.0.3/"},
      {"HTTP://Example.COM", "http://example.com/"},
      {"http://a.example/b/../c/./d", "http://a.example/c/d"},
      {"http://a.example/x?q=1#f", "http://a.example/x?q=1#f"},
      {"socks5://h.example:1080", "socks5://h.example:1080"},
      {"http://999.1.1.1/", "http://999.1.1.1/"},
      {"http://[::1]:3128", "http://[::1]:3128/"},
  };
  for (const auto& c : cases) {
    auto url = url_normalize::parse(c.in);
    ASSERT_TRUE(url) << c.in;
    EXPECT_EQ(url->buffer(), c.out) << c.in;
  }
  EXPECT_FALSE(url_normalize::parse("not a url"));
}

TEST(UpstreamProxyAddress, PortsCredentialsAndRefusals) {
  struct Case {
    const char* url;
    std::uint16_t shim_port;
    const char* scheme;
    const char* host;
    std::uint16_t port;
    const char* user;  // nullptr: no credentials
    const char* password;
    const char* error;  // nullptr: success
  };
  const Case cases[] = {
      {"socks5h://p.example", 0, "socks5h", "p.example", 1080, nullptr, nullptr, nullptr},
      {"socks5://p.example", 0, "socks5", "p.example", 1080, nullptr, nullptr, nullptr},
      {"https://p.example", 0, "https", "p.example", 443, nullptr, nullptr, nullptr},
      {"http://p.example", 0, "http", "p.example", 80, nullptr, nullptr, nullptr},
      {"http://p.example:3128", 0, "http", "p.example", 3128, nullptr, nullptr, nullptr},
      {"http://[2001:db8::1]:3128", 0, "http", "2001:db8::1", 3128, nullptr, nullptr, nullptr},
      {"http://user@p.example", 0, "http", "p.example", 80, "user", "", nullptr},
      {"http://us%20er:p%40ss@p.example", 0, "http", "p.example", 80, "us er", "p@ss", nullptr},
      {"http://:@p.example", 0, "http", "p.example", 80, nullptr, nullptr, nullptr},
      {"http://127.0.0.1:4000", 4000, nullptr, nullptr, 0, nullptr, nullptr, "服务端代理指向本转发自身"},
      {"http://localhost:15721", 4000, nullptr, nullptr, 0, nullptr, nullptr, "服务端代理指向本转发自身"},
      {"http://127.0.0.1:8080", 4000, "http", "127.0.0.1", 8080, nullptr, nullptr, nullptr},
      {"http://%FF@p.example", 0, nullptr, nullptr, 0, nullptr, nullptr,
       "代理账号密码不是合法 UTF-8。\ninvalid utf-8 sequence"},
      {"http:/path/only", 0, nullptr, nullptr, 0, nullptr, nullptr, "服务端代理地址缺少主机"},
  };
  for (const auto& c : cases) {
    auto proxy = parse_upstream_proxy(c.url, c.shim_port);
    if (c.error) {
      ASSERT_FALSE(proxy) << c.url;
      EXPECT_EQ(proxy.error().display(), c.error) << c.url;
      continue;
    }
    ASSERT_TRUE(proxy) << c.url << ": " << proxy.error().display();
    EXPECT_EQ(proxy->scheme, c.scheme) << c.url;
    EXPECT_EQ(proxy->host, c.host) << c.url;
    EXPECT_EQ(proxy->port, c.port) << c.url;
    EXPECT_EQ(proxy->display.find('@'), std::string::npos) << c.url;
    if (c.user) {
      ASSERT_TRUE(proxy->credentials) << c.url;
      EXPECT_EQ(proxy->credentials->first, c.user);
      EXPECT_EQ(proxy->credentials->second, c.password);
    } else {
      EXPECT_FALSE(proxy->credentials) << c.url;
    }
  }
  auto unreadable = parse_upstream_proxy("::not a url::", 0);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().display().starts_with("服务端代理地址无法读取。\n"));
}

// Every reading of a proxy address takes a port up to 65535 and refuses a larger one,
// which Boost.URL alone would read modulo 65536 (":80800" as 15264).
TEST(UpstreamProxyAddress, PortsPastTheRangeAreRefused) {
  struct Case {
    const char* port;
    std::optional<std::uint16_t> read;  // none: refused
  };
  const Case cases[] = {
      {"0", 0}, {"65535", 65535}, {"", 80}, {"65536", {}}, {"80800", {}}, {"83540", {}}, {"149076", {}},
  };
  for (const auto& c : cases) {
    const std::string text = fmt::format("http://127.0.0.1:{}", c.port);
    auto url = url_normalize::parse(text);
    auto proxy = parse_upstream_proxy(text, 4000);
    auto saved = validate_proxy_url(text);
    if (!c.read) {
      ASSERT_FALSE(url) << text;
      EXPECT_EQ(url.error().display(), fmt::format("port out of range: {}", c.port));
      ASSERT_FALSE(proxy) << text;
      EXPECT_EQ(proxy.error().display(),
                fmt::format("服务端代理地址无法读取。\nport out of range: {}", c.port));
      ASSERT_FALSE(saved) << text;
      EXPECT_EQ(saved.error().display(),
                "代理地址格式不正确。\n支持：http://、https://、socks5://、socks5h://");
      continue;
    }
    ASSERT_TRUE(url) << text;
    ASSERT_TRUE(proxy) << text << ": " << proxy.error().display();
    EXPECT_EQ(proxy->port, *c.read) << text;
    EXPECT_TRUE(saved) << text << ": " << saved.error().display();
  }
}

TEST(LoopGuard, LocalHostsOnTheShimOrProxyPort) {
  struct Case {
    const char* host;
    std::uint16_t port;
    bool recursive;
  };
  const Case cases[] = {
      {"LOCALHOST.", 15721, true},
      {"sub.localhost", 15721, true},
      {"127.9.9.9", 15721, true},
      {"::ffff:127.0.0.1", 15721, true},
      {"::ffff:0.0.0.0", 15721, true},  // a connection to it reaches this machine as 0.0.0.0 does
      {"0.0.0.0", 15721, true},
      {"::1", 15721, true},
      {"::", 15721, true},
      {"127.1", 15721, true},
      {"127.0.0.1", 4000, true},
      {"127.0.0.1", 8080, false},
      {"example.com", 15721, false},
      {"localhost.example", 15721, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_recursive_target(c.host, c.port, 4000), c.recursive) << c.host << ":" << c.port;
  EXPECT_FALSE(is_recursive_target("127.0.0.1", 0, 0));
}

// An address saved before the save refused it: every request on its route fails with the
// save's own text (never reaching the client with it), and the official egress reports no user
// proxy for an address that comes back into this program.
TEST(SavedProxyAddress, SelfPointingFormsAndFragmentsAreNoProxyOfARoute) {
  const std::string own = std::to_string(net::outbound_proxy::proxy_port());
  struct Case {
    std::string url;
    const char* error;
  };
  const char* const self = "代理地址指向 Larkspan 自身。\n请改填 Clash 等本机代理的端口。";
  const char* const format = "代理地址格式不正确。\n支持：http://、https://、socks5://、socks5h://";
  const Case cases[] = {
      {"http://127.1:" + own, self},
      {"http://0.0.0.0:" + own, self},
      {"http://localhost.:" + own, self},
      {"http://[::ffff:127.0.0.1]:" + own, self},
      {"http://2130706433:" + own, self},
      {"socks5h://0177.0.0.1:" + own, self},
      {"http://[::ffff:0.0.0.0]:" + own, self},
      {"http://[::ffff:0:0]:" + own, self},
      {"http://127.0.0.1:3128#f", format},
      {"http://127.0.0.1:3128/#", format},
  };
  for (const auto& c : cases) {
    const settings::EgressProxySettings saved{true, true, c.url};
    for (auto route : {EgressRoute::Openai, EgressRoute::Relay}) {
      auto proxy = configured_proxy_url(route, saved);
      ASSERT_FALSE(proxy) << c.url;
      EXPECT_EQ(proxy.error().display(), c.error) << c.url;
    }
    EXPECT_FALSE(via_user_proxy(saved)) << c.url;
  }
  // The same forms on another port are a proxy of this machine, and used.
  const settings::EgressProxySettings other{true, true, "http://127.1:3128"};
  EXPECT_TRUE(via_user_proxy(other));
  EXPECT_EQ(configured_proxy_url(EgressRoute::Relay, other).value(), "http://127.1:3128");
}

TEST(ConnectTarget, HostAndPortForms) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view target;
    const char* host;
    std::uint16_t port;
    const char* error;
  };
  const Case cases[] = {
      {"[::1]:443", "::1", 443, nullptr},
      {"2001:db8::1:443", "2001:db8::1", 443, nullptr},
      {"192.0.2.7:8080", "192.0.2.7", 8080, nullptr},
      {"my_host-1.example.com:443", "my_host-1.example.com", 443, nullptr},
      {"example.com:+443", "example.com", 443, nullptr},
      {"example.com:0", "example.com", 0, nullptr},
      // Only a host and a port: nothing a proxy could read as user info, a path or a second name.
      {":80", nullptr, 0, "CONNECT 目标主机无效: \":80\""},
      {"user@example.com:443", nullptr, 0, "CONNECT 目标主机无效: \"user@example.com:443\""},
      {"exa\0mple.com:443"sv, nullptr, 0, "CONNECT 目标主机无效: \"exa\\0mple.com:443\""},
      {"example.com/x:443", nullptr, 0, "CONNECT 目标主机无效: \"example.com/x:443\""},
      {"a%2540b:443", nullptr, 0, "CONNECT 目标主机无效: \"a%2540b:443\""},
      {"[example.com]:443", nullptr, 0, "CONNECT 目标主机无效: \"[example.com]:443\""},
      {"[::1@evil]:443", nullptr, 0, "CONNECT 目标主机无效: \"[::1@evil]:443\""},
      {"::1@evil:443", nullptr, 0, "CONNECT 目标主机无效: \"::1@evil:443\""},
      {"[::1]443", nullptr, 0, "CONNECT 目标端口无效: [::1]443"},
      {"[::1:443", nullptr, 0, "CONNECT 目标缺少 ']': [::1:443"},
      {"example.com", nullptr, 0, "CONNECT 目标缺少端口: example.com"},
      {"example.com:65535", "example.com", 65535, nullptr},
      {"example.com:65536", nullptr, 0, "CONNECT 目标端口无效: example.com:65536"},
      {"example.com:80800", nullptr, 0, "CONNECT 目标端口无效: example.com:80800"},
      {"example.com:-1", nullptr, 0, "CONNECT 目标端口无效: example.com:-1"},
      {"example.com:+", nullptr, 0, "CONNECT 目标端口无效: example.com:+"},
      {"example.com:", nullptr, 0, "CONNECT 目标端口无效: example.com:"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_connect_target(c.target);
    if (c.error) {
      ASSERT_FALSE(parsed) << c.target;
      EXPECT_EQ(parsed.error().display(), c.error);
    } else {
      ASSERT_TRUE(parsed) << c.target;
      EXPECT_EQ(parsed->first, c.host);
      EXPECT_EQ(parsed->second, c.port);
    }
  }
}

TEST(Authority, BracketsOnlyForIpv6) {
  EXPECT_EQ(format_authority("2001:db8::1", 443), "[2001:db8::1]:443");
  EXPECT_EQ(format_authority("example.com", 80), "example.com:80");
  EXPECT_EQ(format_authority("192.0.2.1", 8080), "192.0.2.1:8080");
  EXPECT_EQ(basic_credentials("user", "pass"), "dXNlcjpwYXNz");
}

}  // namespace
}  // namespace larkspan::net::egress
