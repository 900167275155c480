// Connections kept off this computer and private networks: hosts read as the
// resolver reads them, and a client that refuses a non-public peer when it opens
// the socket, whatever form of the address the URL used, the proxy excepted.
#include "net/http_client/public_address.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "net/http_client/http_client.hpp"
#include "support/loopback_proxies.hpp"
#include "support/mock_upstream.hpp"
#include "support/run_on_runtime.hpp"

namespace larkspan::http_client {
namespace {

namespace asio = boost::asio;
using testing::LoopbackProxy;
using testing::MockUpstream;
using testing::run_on_runtime;

TEST(PublicAddress, HostsAreReadAsTheResolverReadsThem) {
  struct Case {
    const char* host;
    const char* address;  // "" when the host is a name
    bool is_public;
  };
  // A number stands for the address's bytes: 2130706433 is 0x7f000001, that is 127, 0, 0 and 1. A
  // leading 0 means octal, so 0177 is 127, and when parts are missing the last one fills the
  // remaining bytes, so 127.1 ends in 0, 0, 1. An IPv4-mapped IPv6 address is judged by the IPv4
  // address inside it.
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", false},
      {"2130706433", "127.0.0.1", false},
      {"0x7f000001", "127.0.0.1", false},
      {"127.1", "127.0.0.1", false},
      {"0177.0.0.1", "127.0.0.1", false},
      {"127.0.0.2", "127.0.0.2", false},
      {"2852039166", "169.254.169.254", false},
      {"167772161", "10.0.0.1", false},
      {"0xa9.0xfe.0xa9.0xfe", "169.254.169.254", false},
      {"192.168.1", "192.168.0.1", false},
      {"0", "0.0.0.0", false},
      {"100.64.0.1", "100.64.0.1", false},
      {"[::1]", "::1", false},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1", false},
      {"[::ffff:a9fe:a9fe]", "::ffff:169.254.169.254", false},
      {"[fd00::1]", "fd00::1", false},
      {"[fe80::1]", "fe80::1", false},
      {"134744072", "8.8.8.8", true},
      {"8.8.8.8", "8.8.8.8", true},
      {"[2606:4700::1]", "2606:4700::1", true},
      {"example.com", "", false},
      {"127.0.0.1.example", "", false},
      {"0x7g000001", "", false},
  };
  for (const auto& c : cases) {
    const auto address = numeric_host(c.host);
    // A name yields no address at all, so is_public is not looked at for these rows.
    if (std::string_view(c.address).empty()) {
      EXPECT_FALSE(address) << c.host;
      continue;
    }
    ASSERT_TRUE(address) << c.host;
    EXPECT_EQ(address->to_string(), c.address) << c.host;
    EXPECT_EQ(is_public_address(*address), c.is_public) << c.host;
  }
}

TEST(PublicAddress, TheHostCheckRefusesLocalNamesAndWhatNamesResolveTo) {
  auto check = [](std::string host) {
    // The coroutine reads host from the closure, a temporary that lives until the end of this full
    // expression. That is long enough because run_on_runtime hands back the finished result.
    return run_on_runtime([host]() -> asio::awaitable<bool> {
      auto checking = check_public_host(host, 443);
      auto checked = co_await std::move(checking);
      co_return checked.has_value();
    }());
  };
  // Names count whatever their case, with a trailing dot or as a subdomain of localhost; numeric
  // forms are refused without a lookup being needed to tell what they are.
  for (const char* host : {"localhost", "LOCALHOST.", "a.localhost", "2130706433", "127.1", "[::1]"})
    EXPECT_FALSE(check(host)) << host;
  EXPECT_TRUE(check("134744072"));
  // This machine's own name resolves to one of its own addresses.
  char name[256] = {};
  // Passing one byte less than the buffer keeps its last zero, so the name stays terminated even
  // if it is cut short.
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  EXPECT_FALSE(check(name)) << name;
}

// error is filled in only when connected is false, so a test can tell a refused connection from
// other failures.
struct Reach {
  bool connected = false;
  std::optional<ErrorKind> error;
};

// Sends one request and reduces the result to a Reach. connected means that a response came back,
// whatever its status.
Reach get(const ClientOptions& options, std::string url) {
  auto client = Client::build(options);
  EXPECT_TRUE(client);
  return run_on_runtime([client = *client, url]() mutable -> asio::awaitable<Reach> {
    Request request;
    request.url = url;
    auto sent = co_await client.send(std::move(request));
    Reach out;
    out.connected = sent.has_value();
    if (!sent) out.error = sent.error().kind;
    co_return out;
  }());
}

TEST(PublicAddress, AGuardedClientNeverReachesALoopbackPeerWhateverTheForm) {
  MockUpstream fake;
  ClientOptions guarded;
  guarded.public_peers_only = true;
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  const auto port = std::to_string(fake.port());
  // Literal, numeric, mapped and named forms all lead to the same machine. The names matter
  // because their address is known only after they are resolved.
  const std::vector<std::string> hosts{"127.0.0.1",  "2130706433", "0x7f000001",         "127.1",
                                       "0177.0.0.1", "localhost",  "[::ffff:127.0.0.1]", name};
  for (const auto& host : hosts) {
    const auto reach = get(guarded, "http://" + host + ":" + port + "/image.png");
    EXPECT_FALSE(reach.connected) << host;
    EXPECT_EQ(reach.error, ErrorKind::Connect) << host;
  }
  // The client's error alone would not prove that nothing was sent; the fake's own count does.
  EXPECT_EQ(fake.request_count(), 0u);
  // The same client without the guard reaches it: the refusal above is the guard's.
  EXPECT_TRUE(get(ClientOptions{}, "http://2130706433:" + port + "/image.png").connected);
  EXPECT_EQ(fake.request_count(), 1u);
}

// The proxy itself listens on loopback, so the guard would refuse it if it applied to the
// configured proxy. The request has to pass through it to a target whose address is public.
TEST(PublicAddress, AGuardedClientStillUsesTheConfiguredProxy) {
  MockUpstream fake;
  LoopbackProxy proxy(LoopbackProxy::Kind::HttpConnect);
  // The proxy turns the public address into loopback, so the request ends at the fake and never
  // leaves the machine.
  proxy.alias_to_loopback("93.184.215.14");
  ClientOptions guarded;
  guarded.public_peers_only = true;
  guarded.proxy_mode = ProxyMode::Explicit;
  guarded.proxy_url = proxy.url();
  const auto reach = get(guarded, "http://93.184.215.14:" + std::to_string(fake.port()) + "/image.png");
  EXPECT_TRUE(reach.connected);
  EXPECT_EQ(proxy.tunnel_count(), 1u);
  EXPECT_EQ(fake.request_count(), 1u);
}

}  // namespace
}  // namespace larkspan::http_client
