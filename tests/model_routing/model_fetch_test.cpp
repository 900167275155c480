#include "proxy/model_routing/model_fetch.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/support/record.hpp"
#include "support/mock_upstream.hpp"
#include "support/run_on_runtime.hpp"

namespace larkspan::services::model_fetch {
namespace {

using larkspan::testing::MockReply;
using larkspan::testing::MockUpstream;
using larkspan::testing::SeenRequest;

TEST(ModelFetchEndpoints, CandidateUrls) {
  struct Case {
    std::string base;
    std::vector<std::string> expected;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"https://h.example/v1/", {"https://h.example/v1/models"}, ""},
      {"https://h.example/api/v2",
       {"https://h.example/api/v2/models", "https://h.example/api/v2/v1/models"},
       ""},
      {"https://h.example", {"https://h.example/v1/models"}, ""},
      {"https://h.example/api/anthropic",
       {"https://h.example/api/anthropic/v1/models", "https://h.example/v1/models",
        "https://h.example/models"},
       ""},
      // The base's query follows every path; its fragment is never sent.
      {"https://h.example/v1/?k=1", {"https://h.example/v1/models?k=1"}, ""},
      {"https://h.example?k=1#f", {"https://h.example/v1/models?k=1"}, ""},
      {"https://h.example/api/anthropic/?k=1",
       {"https://h.example/api/anthropic/v1/models?k=1", "https://h.example/v1/models?k=1",
        "https://h.example/models?k=1"},
       ""},
      {"http://127.0.0.1:8a/v1", {}, "Upstream URL is invalid"},
      // Only white space around the text and trailing slashes go: " / / " keeps
      // "/ ", which the upstream URL check refuses.
      {" / / ", {}, "Upstream URL is invalid"},
      {"   ///", {}, "Base URL is empty"},
      {"ftp://h.example", {}, "Upstream URL must use http or https"},
      {"http://169.254.169.254/v1", {}, "Upstream URL cannot target a link-local or metadata address"},
  };
  for (const auto& c : cases) {
    auto urls = models_endpoint_url(c.base);
    if (c.error.empty()) {
      ASSERT_TRUE(urls) << c.base << ": " << urls.error().display();
      EXPECT_EQ(*urls, c.expected) << c.base;
    } else {
      ASSERT_FALSE(urls) << c.base;
      EXPECT_EQ(urls.error().display(), c.error) << c.base;
    }
  }
}

TEST(ModelFetchReply, DataEntriesAndModelsList) {
  auto data = parse_models(
      R"({"data":[{"id":"m1","owned_by":"me","supported_endpoint_types":[" chat ","chat","",3],"larkspan_dialect":" Chat "},)"
      R"({"id":"m2","larkspan_dialect":"openai"},{"id":"m3","larkspan_dialect":5}],"models":[{"slug":"ignored"}]})");
  ASSERT_TRUE(data) << data.error().display();
  EXPECT_EQ(
      record::to_compact(*data),
      R"([{"id":"m1","ownedBy":"me","supportedEndpointTypes":["chat"],"serverDialect":"chat"},)"
      R"({"id":"m2","ownedBy":null,"supportedEndpointTypes":[]},{"id":"m3","ownedBy":null,"supportedEndpointTypes":[]}])");
  auto models = parse_models(R"({"models":[{"slug":"  ","id":" m1 "},"bare",{"name":"x"}]})");
  ASSERT_TRUE(models);
  ASSERT_EQ(models->size(), 1u);
  EXPECT_EQ(models->front().id, "m1");
  auto empty = parse_models(R"({"data":[],"models":[{"id":"x"}]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(parse_models(R"({"data":[{"owned_by":"x"}]})"));
  EXPECT_FALSE(parse_models(R"({"data":[],"data":[]})"));
}

TEST(ModelFetchLoopback, AuthenticationRankingAndMessages) {
  MockUpstream mock;
  mock.set_handler([](const SeenRequest& r) {
    if (r.target == "/api/anthropic/v1/models") return MockReply::json(404, "nope");
    if (r.target == "/v1/models") return MockReply::json(401, "");
    if (r.target == "/models") return MockReply::json(500, "down");
    return MockReply::json(200, R"({"data":[{"id":"m"}]})");
  });
  auto failed = larkspan::testing::run_on_runtime(
      fetch_models({std::chrono::seconds(5), mock.base_url() + "/api/anthropic", " sk-test ", true}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ModelFetchErrorKind::Unauthorized);
  EXPECT_EQ(connection_test_message(failed.error()), "HTTP 401");
  EXPECT_EQ(failed.error().message, "模型列表端点返回 HTTP 401: ");
  const auto seen = mock.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header("x-api-key"), "sk-test");
  EXPECT_EQ(seen[0].header("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(seen[0].header("authorization"));
  EXPECT_EQ(seen[2].target, "/models");

  auto ok = larkspan::testing::run_on_runtime(
      fetch_models({std::chrono::seconds(5), mock.base_url() + "/x/v2", "k", false}));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->front().id, "m");
  EXPECT_EQ(mock.requests().back().header("authorization"), "Bearer k");

  auto no_key = larkspan::testing::run_on_runtime(
      fetch_models({std::chrono::seconds(5), mock.base_url() + "/x/v2", "  ", false}));
  ASSERT_TRUE(no_key);
  EXPECT_FALSE(mock.requests().back().header("authorization"));

  auto bad = larkspan::testing::run_on_runtime(
      fetch_models({std::chrono::seconds(5), "ftp://h.example", "k", false}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ModelFetchErrorKind::Unreachable);
  EXPECT_EQ(bad.error().message, "无法确定模型列表端点。\nUpstream URL must use http or https");
}

TEST(ModelFetchProvider, CredentialsAndTypes) {
  app_config::Provider p;
  p.settings_config = boost::json::parse(
      R"({"auth":{"OPENAI_API_KEY":"  sk-a  "},"config":"model_provider = \"x\"\n[model_providers.x]\nbase_url = \"https://h.example/v1//\"\n"})");
  auto c = codex_provider_credentials(p);
  EXPECT_EQ(c.api_key, "sk-a");
  EXPECT_EQ(c.base_url, "https://h.example/v1");
  p.settings_config = "not an object";
  c = codex_provider_credentials(p);
  EXPECT_TRUE(c.api_key.empty());
  EXPECT_TRUE(c.base_url.empty());
  EXPECT_FALSE(is_xai_oauth_provider(p));
  p.meta.emplace();
  p.meta->provider_type = "codex_oauth";
  EXPECT_TRUE(is_codex_oauth_provider(p));
  EXPECT_FALSE(is_github_copilot_provider(p));
}

}  // namespace
}  // namespace larkspan::services::model_fetch
