// Which headers reach an upstream, and in what form.
#include "proxy/upstream/header_rules.hpp"

#include <gtest/gtest.h>

namespace larkspan::proxy::upstream {
namespace {

Headers client(std::initializer_list<std::pair<const char*, const char*>> list) {
  Headers h;
  for (auto [n, v] : list) h.append(n, v);
  return h;
}

HeaderPlan plan_with_key(std::string url = "https://api.example.com/v1/responses") {
  HeaderPlan p;
  p.url = std::move(url);
  p.auth_headers = {{"authorization", "Bearer sk-provider"}};
  return p;
}

std::vector<std::string> names(const Headers& h) {
  std::vector<std::string> out;
  for (const auto& e : h.entries()) out.push_back(e.first);
  return out;
}

TEST(HeaderRules, ProviderCredentialReplacesTheClientsOnceAtItsPlace) {
  auto out = build_outgoing_headers(client({{"accept", "*/*"},
                                            {"authorization", "Bearer FHJLX_BVRKMKC"},
                                            {"x-api-key", "k"},
                                            {"x-other", "1"}}),
                                    plan_with_key());
  EXPECT_EQ(names(out), (std::vector<std::string>{"accept", "authorization", "x-other"}));
  EXPECT_EQ(out.get("authorization"), "Bearer sk-provider");

  auto appended = build_outgoing_headers(client({{"x-other", "1"}}), plan_with_key());
  EXPECT_EQ(names(appended), (std::vector<std::string>{"x-other", "authorization"}));
}

TEST(HeaderRules, PassthroughCredentialsPassButNeverThePlaceholder) {
  HeaderPlan p = plan_with_key();
  p.auth_headers.clear();
  p.client_auth_passthrough = true;
  auto out = build_outgoing_headers(
      client({{"authorization", "Bearer FHJLX_BVRKMKC"}, {"x-api-key", "own-key"}, {"x-goog-api-key", "g"}}),
      p);
  EXPECT_EQ(names(out), (std::vector<std::string>{"x-api-key", "x-goog-api-key"}));
}

TEST(HeaderRules, OfficialKeepsTheClientsAuthorizationOnly) {
  HeaderPlan p = plan_with_key("https://chatgpt.com/backend-api/codex/responses");
  p.is_official = true;
  p.auth_headers.clear();
  auto out = build_outgoing_headers(client({{"authorization", "Bearer tok"},
                                            {"x-api-key", "k"},
                                            {"x-goog-api-key", "g"},
                                            {"chatgpt-account-id", "a"}}),
                                    p);
  EXPECT_EQ(names(out), (std::vector<std::string>{"authorization", "chatgpt-account-id"}));
  EXPECT_EQ(out.get("authorization"), "Bearer tok");
}

TEST(HeaderRules, LocalTokenHopByHopAndHostRules) {
  auto out = build_outgoing_headers(client({{"X-LK-DEV-TOKEN", "Bearer lkdev_rtk_x"},
                                            {"host", "127.0.0.1:15721"},
                                            {"connection", "keep-alive"},
                                            {"content-length", "10"},
                                            {"x-forwarded-for-test", "1"},
                                            {"traceparent", "t"}}),
                                    plan_with_key("https://api.example.com:8443/v1/responses"));
  EXPECT_EQ(names(out), (std::vector<std::string>{"host", "x-forwarded-for-test", "authorization"}));
  EXPECT_EQ(out.get("host"), "api.example.com:8443");
  auto none = build_outgoing_headers(client({}), plan_with_key());
  EXPECT_FALSE(none.contains("host"));
}

// Headers the client names in Connection are hop-by-hop: they end at the proxy. The
// credential and host headers are replaced by the proxy's own whatever Connection says.
TEST(HeaderRules, HeadersNamedInConnectionStayAtTheProxy) {
  auto out = build_outgoing_headers(client({{"connection", "keep-alive, X-Secret-Hop ,x-other-hop"},
                                            {"Connection", "x-third"},
                                            {"x-secret-hop", "s"},
                                            {"X-Other-Hop", "o"},
                                            {"x-third", "t"},
                                            {"authorization", "Bearer FHJLX_BVRKMKC"},
                                            {"x-kept", "k"}}),
                                    plan_with_key());
  EXPECT_EQ(names(out), (std::vector<std::string>{"authorization", "x-kept"}));
  auto listed_credential =
      build_outgoing_headers(client({{"connection", "authorization"}, {"x-kept", "k"}}), plan_with_key());
  EXPECT_EQ(listed_credential.get("authorization"), "Bearer sk-provider");
}

TEST(HeaderRules, CodexAndAccountHeadersReachOnlyTheirUpstreams) {
  auto h = client({{"chatgpt-account-id", "acc"},
                   {"x-codex-turn-metadata", "m"},
                   {"x-codex-installation-id", "i"},
                   {"session_id", "s"},
                   {"x-codex-other", "o"}});
  auto custom = build_outgoing_headers(h, plan_with_key());
  EXPECT_FALSE(custom.contains("chatgpt-account-id"));
  EXPECT_FALSE(custom.contains("x-codex-turn-metadata"));
  EXPECT_FALSE(custom.contains("x-codex-installation-id"));
  EXPECT_TRUE(custom.contains("session_id"));
  EXPECT_TRUE(custom.contains("x-codex-other"));

  HeaderPlan managed = plan_with_key();
  managed.is_managed = true;
  auto m = build_outgoing_headers(h, managed);
  EXPECT_TRUE(m.contains("x-codex-turn-metadata"));
  EXPECT_FALSE(m.contains("chatgpt-account-id"));

  HeaderPlan anthropic = plan_with_key();
  anthropic.is_managed = true;
  anthropic.anthropic = true;
  auto a = build_outgoing_headers(client({{"x-codex-turn-metadata", "m"},
                                          {"session_id", "s"},
                                          {"openai-beta", "b"},
                                          {"x-stainless-os", "l"},
                                          {"x-codex", "kept"},
                                          {"x-stainless", "kept"}}),
                                  anthropic);
  EXPECT_EQ(names(a), (std::vector<std::string>{"x-codex", "x-stainless", "authorization", "accept",
                                                "anthropic-version"}));
}

TEST(HeaderRules, AnthropicFixedHeaders) {
  HeaderPlan p = plan_with_key();
  p.anthropic = true;
  p.identity_encoding = true;
  auto out = build_outgoing_headers(client({{"accept", "text/event-stream"},
                                            {"anthropic-version", "2020-01-01"},
                                            {"anthropic-version", "x"},
                                            {"accept-encoding", "gzip"}}),
                                    p);
  EXPECT_EQ(out.get_all("anthropic-version"), (std::vector<std::string_view>{"2023-06-01"}));
  EXPECT_EQ(out.get("accept"), "application/json");
  EXPECT_EQ(out.get("accept-encoding"), "identity");

  HeaderPlan chat = plan_with_key();
  auto c = build_outgoing_headers(client({{"anthropic-version", "v"}, {"anthropic-beta", "b"}}), chat);
  EXPECT_FALSE(c.contains("anthropic-version"));
  EXPECT_FALSE(c.contains("anthropic-beta"));

  HeaderPlan claude = plan_with_key();
  claude.anthropic = true;
  claude.impersonate_claude_code = true;
  claude.model_marker_stripped = true;
  auto cc = build_outgoing_headers(client({{"x-app", "codex"}, {"user-agent", "codex"}}), claude);
  EXPECT_EQ(cc.get("x-app"), "cli");
  EXPECT_EQ(cc.get_all("x-app").size(), 1u);
  EXPECT_EQ(cc.get("user-agent"), "claude-cli/1.0.119 (external, cli)");
  EXPECT_EQ(cc.get("anthropic-beta"), "claude-code-20250219,context-1m-2025-08-07");
}

TEST(HeaderRules, UserAgentsAndRepeatedHeaders) {
  HeaderPlan p = plan_with_key();
  p.custom_user_agent = std::string("  my-agent \xC8 ");
  auto out = build_outgoing_headers(
      client({{"user-agent", "a"}, {"user-agent", "b"}, {"x-twice", "1"}, {"x-twice", "2"}}), p);
  EXPECT_EQ(out.get_all("user-agent"), (std::vector<std::string_view>{"my-agent \xC8"}));
  EXPECT_EQ(out.get_all("x-twice"), (std::vector<std::string_view>{"1", "2"}));
  p.custom_user_agent = std::string("bad\nagent");
  auto fallback = build_outgoing_headers(client({{"user-agent", "codex"}}), p);
  EXPECT_EQ(fallback.get("user-agent"), "codex");
}

TEST(HeaderRules, OverridesSkipProtectedAndInvalidNames) {
  app_config::LocalProxyRequestOverrides o;
  o.headers.insert_or_assign(" User-Agent ", "override-agent");
  o.headers.insert_or_assign("Authorization", "Bearer stolen");
  o.headers.insert_or_assign("x-lk-dev-TOKEN", "t");
  o.headers.insert_or_assign("bad name", "v");
  o.headers.insert_or_assign("", "v");
  o.headers.insert_or_assign("x-custom", "bad\nvalue");
  o.headers.insert_or_assign("x-custom-2", "ok");
  Headers out = client({{"user-agent", "codex"}, {"authorization", "Bearer sk-provider"}});
  filter_request_headers(out, &o);
  EXPECT_EQ(out.get("user-agent"), "override-agent");
  EXPECT_EQ(out.get("authorization"), "Bearer sk-provider");
  EXPECT_FALSE(out.contains("x-lk-dev-token"));
  EXPECT_FALSE(out.contains("x-custom"));
  EXPECT_EQ(out.get("x-custom-2"), "ok");
}

TEST(HeaderRules, PlaceholderNeverLeavesForManagedAccountHosts) {
  Headers h = client({{"authorization", "Bearer FHJLX_BVRKMKC"}});
  struct Case {
    const char* url;
    bool refused;
  };
  for (auto c : std::vector<Case>{{"https://api.githubcopilot.com/chat/completions", true},
                                  {"https://githubcopilot.com/x", true},
                                  {"https://api.x.ai/v1/responses", true},
                                  {"https://api.x.ai/v2/responses", false},
                                  {"https://chatgpt.com/backend-api/codex/responses", true},
                                  {"https://custom.example.com/v1", false}}) {
    auto r = reject_unresolved_managed_auth(c.url, h);
    EXPECT_EQ(!r.has_value(), c.refused) << c.url;
    if (!r) {
      EXPECT_EQ(r.error().kind, ProxyErrorKind::AuthError);
    }
  }
}

TEST(HeaderRules, OfficialClientAuthTexts) {
  auto missing = check_official_client_auth(client({}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ProxyErrorKind::AuthError);
  auto placeholder = check_official_client_auth(client({{"authorization", "Bearer FHJLX_BVRKMKC"}}));
  ASSERT_FALSE(placeholder);
  EXPECT_NE(placeholder.error().detail, missing.error().detail);
  auto high = check_official_client_auth(client({{"authorization", "Bearer \x80"}}));
  ASSERT_FALSE(high);
  EXPECT_EQ(high.error().detail, missing.error().detail);
  EXPECT_TRUE(check_official_client_auth(client({{"authorization", "Bearer real"}})));
}

}  // namespace
}  // namespace larkspan::proxy::upstream
