// The per-request handler context: budget limits, model, chain outcomes and
// the upstream error message.
#include "proxy/server/handler_context.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "database/database.hpp"
#include "settings/store.hpp"
#include "support/temp_home.hpp"

namespace larkspan::proxy::handler_context {
namespace {

namespace proxy_dao = database::dao::proxy;

// Zero and small values in the proxy configuration do not carry over literally into the waits and
// counts a request gets.
TEST(HandlerContext, BudgetLimits) {
  proxy_dao::AppProxyConfig config;
  // For a streaming request the 60 seconds rise to 300, while the 400 set further down stays 400:
  // a non-zero value has a floor of 300 seconds.
  config.streaming_first_byte_timeout = 60;
  config.non_streaming_timeout = 600;
  EXPECT_EQ(budget_limits(config, true).total_wait(), std::chrono::seconds(300));
  // Zero skips that floor and does not mean an immediate timeout; the total wait becomes 600
  // seconds.
  config.streaming_first_byte_timeout = 0;
  EXPECT_EQ(budget_limits(config, true).total_wait(), std::chrono::seconds(600));
  // With zero here a non-streaming request is still bounded, again at 600 seconds.
  config.non_streaming_timeout = 0;
  EXPECT_EQ(budget_limits(config, false).total_wait(), std::chrono::seconds(600));
  config.streaming_first_byte_timeout = 400;
  EXPECT_EQ(budget_limits(config, true).total_wait(), std::chrono::seconds(400));

  // With failover off max_retries has no effect on the attempts: 5 retries still give 1. With it
  // on, the first try is added to the retries, so 5 gives 6.
  config.auto_failover_enabled = false;
  config.max_retries = 5;
  EXPECT_EQ(max_attempts(config), 1u);
  // Three sends are allowed although only one attempt is, so the two limits are not
  // interchangeable.
  EXPECT_EQ(budget_limits(config, false).send_limit(), 3u);
  config.auto_failover_enabled = true;
  EXPECT_EQ(max_attempts(config), 6u);
  EXPECT_EQ(first_byte_limit(1), 300u);
  // Zero stays zero instead of rising to the floor, so callers can still tell a switched-off limit
  // from a short one.
  EXPECT_EQ(first_byte_limit(0), 0u);
  EXPECT_EQ(first_byte_limit(301), 301u);
}

TEST(HandlerContext, UpstreamErrorMessage) {
  // The text comes from the message inside error, from a top-level detail when error has no
  // message, or from error itself when that is a string. An object with none of these, and a body
  // that is not JSON, come back unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"error":{"message":"quota exceeded","type":"x"}})", "quota exceeded"},
      {R"({"detail":"not allowed","error":{"code":1}})", "not allowed"},
      {R"({"error":{"code":1}})", R"({"error":{"code":1}})"},
      {R"({"error":"flat"})", "flat"},
      {"<html>bad gateway</html>", "<html>bad gateway</html>"},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(upstream_error_message(body), expected) << body;
}

class HandlerContextBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::testing::reset_settings_store();
    auto opened = database::open_database_at(home_.data_dir() / "lk-dev.db");
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    sources_.db = *opened;
    // The lambda reads chain_error_ and chain_ at the time of the call, so a test can change them
    // between two builds. A set error wins over the chain.
    sources_.providers_with_health =
        [this](const request_snapshot::RequestSnapshot&,
               std::string_view) -> ProxyResult<std::vector<upstream::ProviderRef>> {
      if (chain_error_) return fail(*chain_error_);
      std::vector<upstream::ProviderRef> chain;
      for (const auto& p : chain_) chain.push_back(upstream::prepare_provider(p));
      return chain;
    };
  }
  // This runs before the fixture's members are destroyed, so the store is reset while home_ still
  // exists.
  void TearDown() override { settings::testing::reset_settings_store(); }

  // The snapshot is loaded anew for each build, so a setting written just before the call is seen.
  // The body must be valid JSON, because parse throws otherwise.
  ProxyResult<HandlerContext> build_with(std::string body) {
    const auto snapshot = request_snapshot::RequestSnapshot::load(*sources_.db, {"codex"});
    return build(*snapshot, sources_, {}, boost::json::parse(body), "Codex", "codex");
  }

  // Declared first and therefore destroyed last, after the database handle in sources_ is
  // released.
  testing::TempHome home_;
  ContextSources sources_;
  std::vector<app_config::Provider> chain_;
  std::optional<ProxyError> chain_error_;
};

TEST_F(HandlerContextBuild, ModelChainAndSwitches) {
  app_config::Provider p1;
  p1.id = "p1";
  p1.name = "One";
  chain_ = {p1};
  ASSERT_TRUE(database::dao::settings::set_setting(*sources_.db, "rectifier_config", "not json").has_value());
  auto context = build_with(R"({"input":[],"stream":true})");
  ASSERT_TRUE(context.has_value()) << context.error().display();
  EXPECT_EQ(context->model, "unknown");
  EXPECT_EQ(context->provider->id, "p1");
  EXPECT_TRUE(context->budget.stream);
  // The stored text "not json" neither fails the build nor turns the switches off: all three read
  // as on.
  EXPECT_TRUE(context->rectifier.enabled && context->rectifier.request_media_fallback &&
              context->rectifier.request_media_heuristic);
  EXPECT_FALSE(context->session_id.empty());
  // A model that is not a string counts as missing and does not fail the build.
  EXPECT_EQ(build_with(R"({"model":5})")->model, "unknown");
  EXPECT_EQ(build_with(R"({"model":"gpt-5"})")->model, "gpt-5");
}

TEST_F(HandlerContextBuild, ChainOutcomes) {
  chain_error_ = ProxyError::all_providers_circuit_open();
  auto open = build_with("{}");
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().kind, ProxyErrorKind::AllProvidersCircuitOpen);
  // With the error gone the source succeeds with an empty chain, since this test never fills
  // chain_. The build must turn that into NoAvailableProvider and not return a context without a
  // provider.
  chain_error_.reset();
  auto empty = build_with("{}");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind, ProxyErrorKind::NoAvailableProvider);
}

}  // namespace
}  // namespace larkspan::proxy::handler_context
