// Secrets are removed from texts before they are logged or stored.
#include "base/support/redact.hpp"

#include <gtest/gtest.h>

#include <string>

namespace larkspan::redact {
namespace {

const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kToken = std::string(kRouteTokenPrefix) + kHex;
const std::string kMasked = std::string(kRouteTokenPrefix) + "<redacted>";

struct Case {
  std::string input;
  std::string expected;
};

TEST(Redact, RouteTokenShape) {
  std::string upper = kToken;
  upper[20] = 'A';
  std::string bad_digit = kToken;
  bad_digit[20] = 'g';
  const struct {
    std::string text;
    bool expected;
  } cases[] = {
      {kToken, true},        {upper, true},
      {bad_digit, false},    {kToken.substr(0, 73), false},
      {kToken + "0", false}, {"xxxxx_rtk_" + kHex, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_route_token(c.text), c.expected) << c.text;
  EXPECT_EQ(kMasked.size(), 20u);
}

TEST(Redact, RouteTokensInPaths) {
  const Case cases[] = {
      {"http://127.0.0.1:15721/u/" + kToken + "/v1", "http://127.0.0.1:15721/u/" + kMasked + "/v1"},
      {"a /u/" + kToken + " b /u/old-token\"c", "a /u/" + kMasked + " b /u/" + kMasked + "\"c"},
      {"end /u/" + kToken, "end /u/" + kMasked},
      {"empty run /u/ stays, /u// too", "empty run /u/ stays, /u// too"},
      {"ends with /u/", "ends with /u/"},
      {"stops at\u3000: /u/abc\u3000def", "stops at\u3000: /u/" + kMasked + "\u3000def"},
      {"stops at quote `/u/abc` and 'x/u/y'",
       "stops at quote `/u/" + kMasked + "` and 'x/u/" + kMasked + "'"},
      {"no marker here", "no marker here"},
  };
  for (const auto& c : cases) EXPECT_EQ(route_tokens(c.input), c.expected) << c.input;
}

TEST(Redact, FirstRouteTokenOnly) {
  const Case cases[] = {
      {"http://h/u/" + kToken + "/v1 http://h/u/" + kToken + "/mcp",
       "http://h/u/<redacted>/v1 http://h/u/" + kToken + "/mcp"},
      {"http://h/u/" + kToken, "http://h/u/<redacted>"},
      {"http://h/u/", "http://h/u/"},
      {"http://h/v1", "http://h/v1"},
  };
  for (const auto& c : cases) EXPECT_EQ(first_route_token(c.input), c.expected) << c.input;
}

TEST(Redact, Secrets) {
  const Case cases[] = {
      {"Authorization: Bearer abc.def-123", "Authorization: Bearer <redacted>"},
      {"authorization: bearer  tok;next", "authorization: bearer  <redacted>;next"},
      {R"({"authorization":"Bearer tok123"})", R"({"authorization":"Bearer <redacted>"})"},
      {"a bearer of news", "a bearer <redacted> news"},
      {"unbearer x", "unbearer x"},
      {"key sk-ant-api03-AbCdEf_123456 used", "key <redacted> used"},
      {"sk-proj-1234567890abc", "<redacted>"},
      {"sk-short", "sk-short"},
      {"task-abcdefghijkl", "task-abcdefghijkl"},
      {"GET /v1beta/models?key=AIzaSyABC&alt=sse", "GET /v1beta/models?key=<redacted>&alt=sse"},
      {"https://h/p?alt=sse&api_key=s3cret#frag", "https://h/p?alt=sse&api_key=<redacted>#frag"},
      {"https://h/p?monkey=banana", "https://h/p?monkey=banana"},
      {"x-api-key: abc123, other", "x-api-key: <redacted>, other"},
      {R"({"x-api-key": "abc123", "model": "m"})", R"({"x-api-key": "<redacted>", "model": "m"})"},
      {"X-Goog-Api-Key=zzz", "X-Goog-Api-Key=<redacted>"},
      {"api-key: v", "api-key: <redacted>"},
      {"x-api-key-name: v", "x-api-key-name: v"},
      {"X-Lk-Dev-Token: " + kToken, "X-Lk-Dev-Token: " + kMasked},
      {"POST http://127.0.0.1:1/u/" + kToken + "/v1/responses",
       "POST http://127.0.0.1:1/u/" + kMasked + "/v1/responses"},
      {"plain text 中文 stays", "plain text 中文 stays"},
  };
  for (const auto& c : cases) EXPECT_EQ(secrets(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace larkspan::redact
