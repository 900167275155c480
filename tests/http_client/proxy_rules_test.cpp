// The proxy a transfer takes from the environment: by the URL's scheme, ALL_PROXY otherwise,
// none for a host NO_PROXY names or when no proxy variable is set.
#include <gtest/gtest.h>

#include <array>

#include "net/http_client/http_client.hpp"
#include "support/scoped_env.hpp"

namespace larkspan::http_client {
namespace {

using larkspan::testing::ScopedEnv;

TEST(SystemProxy, TheEnvironmentDecidesPerUrl) {
  struct Case {
    const char* label;
    std::optional<std::string> https, http, all, no_proxy;
    std::string url;
    std::optional<std::string> proxy;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, {}, {}, {}, "https://api.example.com/v1", std::nullopt},
      {"nothing set, not a URL", {}, {}, {}, {}, "not a url", std::nullopt},
      {"https by scheme", "http://p:1", "http://q:2", {}, {}, "https://api.example.com/v1", "http://p:1"},
      {"http by scheme", "http://p:1", "http://q:2", {}, {}, "http://api.example.com/v1", "http://q:2"},
      {"all for another scheme",
       "http://p:1",
       {},
       "socks5://a:3",
       {},
       "http://api.example.com",
       "socks5://a:3"},
      {"no scheme in the variable", " p:1 ", {}, {}, {}, "https://api.example.com", "http://p:1"},
      {"named by no_proxy", "http://p:1", {}, {}, "example.com", "https://api.example.com", std::nullopt},
      {"not named by no_proxy", "http://p:1", {}, {}, "other.com", "https://api.example.com", "http://p:1"},
      {"a proxy set, not a URL", "http://p:1", {}, {}, {}, "not a url", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each ScopedEnv is built in place inside its optional, and the array ends with the iteration,
    // so the eight settings last for one row only.
    std::array<std::optional<ScopedEnv>, 8> env;
    env[0].emplace("HTTPS_PROXY", c.https);
    // The lower-case spellings get no value in every row, so one set on the machine that runs the
    // test can't decide the result.
    env[1].emplace("https_proxy", std::nullopt);
    env[2].emplace("HTTP_PROXY", c.http);
    env[3].emplace("http_proxy", std::nullopt);
    env[4].emplace("ALL_PROXY", c.all);
    env[5].emplace("all_proxy", std::nullopt);
    env[6].emplace("NO_PROXY", c.no_proxy);
    env[7].emplace("no_proxy", std::nullopt);
    EXPECT_EQ(system_proxy_for(c.url), c.proxy) << c.label;
  }
}

}  // namespace
}  // namespace larkspan::http_client
