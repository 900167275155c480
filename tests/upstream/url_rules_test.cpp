// Upstream URL validation, endpoint composition and display targets.
#include <gtest/gtest.h>

#include <thread>

#include "proxy/upstream/endpoint.hpp"
#include "proxy/upstream/provider_adapter.hpp"
#include "proxy/upstream/upstream_url.hpp"
#include "proxy/upstream/url_facts.hpp"

namespace larkspan::proxy::upstream {
namespace {

TEST(UpstreamUrl, ValidationTexts) {
  const std::string invalid = "Upstream URL is invalid";
  const std::string scheme = "Upstream URL must use http or https";
  const std::string no_host = "Upstream URL is missing a host";
  const std::string link = "Upstream URL cannot target a link-local or metadata address";
  struct Case {
    std::string url;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"  https://api.example.com/v1  ", std::nullopt},
      {"", invalid},
      {"   ", invalid},
      {"HTTPS://api.example.com", std::nullopt},
      {"ws://api.example.com", scheme},
      {"ftp://api.example.com", scheme},
      {"http:///v1", no_host},
      {"http://169.254.169.254", link},
      {"http://169.254.169.254:80/latest/meta-data", link},
      {"http://169.255.0.1", std::nullopt},
      {"http://[fe80::1]/", link},
      {"http://[febf::1]/", link},
      {"http://[::ffff:169.254.1.1]/", link},
      {"http://[::169.254.1.1]/", link},
      {"http://[fec0::1]/", std::nullopt},
      {"http://127.0.0.1:8080", std::nullopt},
      {"https://api.example.com:83538/v1", invalid},
      {"http://127.0.0.1:65536", invalid},
      {"https://api.example.com:65535/v1", std::nullopt},
      // A port that is no number (the URL library alone reads ":8a/v1" as port 8, path "a/v1").
      {"http://127.0.0.1:8a/v1", invalid},
      {"http://127.0.0.1:8a", invalid},
      {"http://127.0.0.1:-1/v1", invalid},
      {"http://127.0.0.1:+80/v1", invalid},
      {"http://127.0.0.1:80:80/v1", invalid},
      {"http://[::1]:8a/v1", invalid},
      {"http://[::1]x/v1", invalid},
      {"http://u:p@127.0.0.1:8a@x/v1", invalid},
      {"http://127.0.0.1:/v1", std::nullopt},  // a ":" without digits writes no port
      {"http://localhost", std::nullopt},
      {"http://10.0.0.1", std::nullopt},
      {"http://metadata.example.internal", std::nullopt},  // names are not resolved
      // Numeric host forms are read as the addresses they are.
      {"http://2852039166/", link},
      {"http://0xA9FEA9FE/", link},
      {"http://169.254.43518/", link},
      {"http://0251.0376.0251.0376/", link},
      {"http://169.254.169.254./", link},
      {"http://%31%36%39.254.169.254/", link},
      {"http://4294967296/", invalid},
      {"http://2130706433/", std::nullopt},  // 127.0.0.1
  };
  // Each address asked twice in a row, and the table twice: an answer kept from the last
  // address never stands for another.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      EXPECT_EQ(validate_upstream_url(c.url), c.error) << c.url;
      EXPECT_EQ(validate_upstream_url(c.url), c.error) << c.url << " (again)";
    }
  }
}

TEST(UpstreamEndpoint, PathsQueriesAndFullUrls) {
  auto chat = chat_endpoint_path("/v1/responses?x=1");
  EXPECT_EQ(chat.path, "/chat/completions?x=1");
  EXPECT_EQ(chat.query, "x=1");
  auto bare = chat_endpoint_path("/v1/responses?");
  EXPECT_EQ(bare.path, "/chat/completions");
  EXPECT_EQ(bare.query, "");
  EXPECT_EQ(messages_endpoint_path("/responses").path, "/v1/messages");
  EXPECT_FALSE(messages_endpoint_path("/responses").query);

  EXPECT_TRUE(base_url_ends_with(" https://x.example/V1/Chat/Completions/ ", "/chat/completions"));
  EXPECT_TRUE(base_url_ends_with("https://x.example/v1/messages/?a=b", "/v1/messages"));
  EXPECT_FALSE(base_url_ends_with("https://x.example/v1", "/chat/completions"));

  EXPECT_EQ(full_url_with_query("https://x.example/r?k=1", "x=1"), "https://x.example/r?k=1&x=1");
  EXPECT_EQ(full_url_with_query("https://x.example/r", "x=1"), "https://x.example/r?x=1");
  EXPECT_EQ(full_url_with_query("https://x.example/r", ""), "https://x.example/r");
  EXPECT_EQ(full_url_with_query("https://x.example/r", std::nullopt), "https://x.example/r");
  // A fragment is never sent, and the client's query does not land inside it.
  EXPECT_EQ(full_url_with_query("https://x.example/r?k=1#frag", "x=1"), "https://x.example/r?k=1&x=1");
  EXPECT_EQ(full_url_with_query("https://x.example/r#frag", "x=1"), "https://x.example/r?x=1");
  EXPECT_EQ(full_url_with_query("https://x.example/r#frag", std::nullopt), "https://x.example/r");
}

TEST(UpstreamEndpoint, AlphaSearchDerivation) {
  auto compact = derive_alpha_search_url("https://x.example/v1/responses/compact/", std::nullopt);
  ASSERT_TRUE(compact) << compact.error().detail;
  EXPECT_EQ(*compact, "https://x.example/v1/alpha/search");
  auto with_queries = derive_alpha_search_url("https://x.example/v1/responses?k=1#frag", "q=2");
  ASSERT_TRUE(with_queries) << with_queries.error().detail;
  EXPECT_EQ(*with_queries, "https://x.example/v1/alpha/search?k=1&q=2");
  auto opaque = derive_alpha_search_url("https://x.example/v1/chat", std::nullopt);
  ASSERT_FALSE(opaque);
  EXPECT_EQ(opaque.error().kind, ProxyErrorKind::ConfigError);
  EXPECT_NE(opaque.error().detail.find("opaque full URL"), std::string::npos);
  // The written URL must itself end in /responses: an escape that only decodes to it is refused.
  // So must a URL whose path reaches /responses only once its dot segments are resolved.
  for (const char* written : {"https://x.example/v1/respons%65s", "https://x.example/v1/responses/.",
                              "https://x.example/v1/responses/x/..", "https://x.example/v1/responses/./",
                              "https://x.example/v1/responses/compact/x/../"}) {
    auto refused = derive_alpha_search_url(written, std::nullopt);
    ASSERT_FALSE(refused) << written;
    EXPECT_NE(refused.error().detail.find("without dot segments or escapes"), std::string::npos)
        << written << ": " << refused.error().detail;
  }
}

TEST(UpstreamEndpoint, LoggableTargetsHideUserInfoPathAndQuery) {
  EXPECT_EQ(loggable_target("https://user:secret@api.example.com/v1/responses?key=abc"),
            "https://api.example.com");
  EXPECT_EQ(loggable_target("http://127.0.0.1:8080/x"), "http://127.0.0.1:8080");
  EXPECT_EQ(loggable_target("https://api.example.com:443/x"), "https://api.example.com");
  EXPECT_EQ(loggable_target("//api.example.com/x"), "//api.example.com");
  EXPECT_EQ(loggable_target("not a url"), "[invalid target]");
  EXPECT_EQ(loggable_target("http://127.0.0.1:65535/x"), "http://127.0.0.1:65535");
  EXPECT_EQ(loggable_target("http://127.0.0.1:80800/x"), "[invalid target]");
}

// A provider keeps the facts of the last URL its requests went to: a request to another
// address (another endpoint, a client's query, a copy of the provider) never gets them.
TEST(UpstreamUrlFacts, TheMemoAnswersForTheUrlAskedAndNoOther) {
  struct Expected {
    std::string url;
    std::optional<std::string> host_text;
    std::string target;
    bool managed;
    net::egress::EgressRoute route;
    std::optional<std::string> origin;
  };
  using net::egress::EgressRoute;
  const std::vector<Expected> urls = {
      {"https://api.example.com/v1/responses", "api.example.com", "https://api.example.com", false,
       EgressRoute::Relay, "https://api.example.com"},
      {"http://127.0.0.1:8080/v1/responses?x=1", "127.0.0.1:8080", "http://127.0.0.1:8080", false,
       EgressRoute::Relay, "http://127.0.0.1:8080"},
      {"https://chatgpt.com/backend-api/codex/responses", "chatgpt.com", "https://chatgpt.com", true,
       EgressRoute::Openai, "https://chatgpt.com"},
      {"https://API.x.ai:443/v1/responses", "API.x.ai:443", "https://api.x.ai", true, EgressRoute::Relay,
       "https://api.x.ai"},
      {"not a url", std::nullopt, "[invalid target]", false, EgressRoute::Relay, std::nullopt},
  };
  UrlFactsMemo memo;
  auto check = [](const UrlFacts& f, const Expected& e) {
    EXPECT_EQ(f.url, e.url);
    EXPECT_EQ(f.host_text, e.host_text) << e.url;
    EXPECT_EQ(f.loggable_target, e.target) << e.url;
    EXPECT_EQ(f.managed_auth_service, e.managed) << e.url;
    EXPECT_EQ(f.route, e.route) << e.url;
    EXPECT_EQ(f.origin, e.origin) << e.url;
  };
  for (std::size_t i : {0, 0, 1, 0, 2, 2, 3, 4, 1}) check(*memo.facts_of(urls[i].url), urls[i]);
  const UrlFactsMemo copy = memo;  // a provider copied for one request keeps answering by URL
  check(*copy.facts_of(urls[1].url), urls[1]);
  check(*copy.facts_of(urls[0].url), urls[0]);

  // Threads sharing one provider, each going to its own address.
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (std::size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string& url = urls[t % 2].url;
      for (int n = 0; n < 2000; ++n) {
        if (memo.facts_of(url)->url != url) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(UpstreamEndpoint, JoinNeverDoublesV1) {
  EXPECT_EQ(upstream::join_endpoint_url("https://api.example.com", "/chat/completions"),
            "https://api.example.com/v1/chat/completions");
  EXPECT_EQ(upstream::join_endpoint_url("https://api.example.com/v1/", "/v1/responses"),
            "https://api.example.com/v1/responses");
  EXPECT_EQ(upstream::join_endpoint_url("https://api.example.com/openai", "chat/completions"),
            "https://api.example.com/openai/chat/completions");
  EXPECT_EQ(upstream::join_endpoint_url("https://api.example.com/v1", "/responses?x=1"),
            "https://api.example.com/v1/responses?x=1");
}

// The endpoint goes after the saved address's path; the address's query follows it, then
// the endpoint's own; a fragment is never sent.
TEST(UpstreamEndpoint, JoinKeepsTheAddressQueryAfterTheEndpoint) {
  struct Row {
    std::string_view base, endpoint, url;
  } rows[] = {
      {"http://h:1/v1?api-version=1", "/responses", "http://h:1/v1/responses?api-version=1"},
      {"http://h:1/v1/?api-version=1", "/chat/completions", "http://h:1/v1/chat/completions?api-version=1"},
      {"http://h:1/v1?api-version=1", "/v1/messages", "http://h:1/v1/messages?api-version=1"},
      {"http://h:1?api-version=1", "/v1/messages", "http://h:1/v1/messages?api-version=1"},
      {"http://h:1?k=1", "/responses", "http://h:1/v1/responses?k=1"},
      {"http://h:1/v1?k=1", "/responses?x=1", "http://h:1/v1/responses?k=1&x=1"},
      {"http://h:1/v1?", "/responses?x=1", "http://h:1/v1/responses?x=1"},
      {"http://h:1/v1?k=1", "/responses?", "http://h:1/v1/responses?k=1"},
      {"http://h:1/v1#frag", "/responses", "http://h:1/v1/responses"},
      {"http://h:1/v1?k=1#frag", "/responses?x=1", "http://h:1/v1/responses?k=1&x=1"},
      {"http://h:1/v1#a?b", "/responses", "http://h:1/v1/responses"},
      {"http://h:1/v1?k=/v1/v1", "/v1/responses", "http://h:1/v1/responses?k=/v1/v1"},
  };
  for (const auto& row : rows) EXPECT_EQ(join_endpoint_url(row.base, row.endpoint), row.url) << row.base;
}

}  // namespace
}  // namespace larkspan::proxy::upstream
