#include "capability_scan/model_check.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "capability_scan/gateway.hpp"
#include "database/dao/providers.hpp"
#include "database/database.hpp"
#include "settings/accessors.hpp"
#include "settings/store.hpp"
#include "support/mock_upstream.hpp"
#include "support/run_on_runtime.hpp"
#include "support/temp_home.hpp"

namespace larkspan::capability_scan::model_check {
namespace {

using gateway::image_relay_target;
using gateway::target_for_provider;

app_config::Provider provider_at(std::string id, std::string base_url, std::string extra_config = "") {
  app_config::Provider p;
  p.id = std::move(id);
  p.name = "Provider " + p.id;
  p.settings_config = boost::json::object{
      {"config", fmt::format("model = \"gpt-5-codex\"\nbase_url = \"{}\"\n{}", base_url, extra_config)},
      {"auth", {{"OPENAI_API_KEY", "sk-probe"}}}};
  return p;
}

TEST(ScanTargets, CurrentProviderIsTheOneCodexUses) {
  larkspan::testing::TempHome home;
  settings::testing::reset_settings_store();
  auto opened = database::open_database_at(home.path() / "scan.db");
  ASSERT_TRUE(opened) << opened.error().display();
  auto& db = **opened;
  auto queued = provider_at("queued", "https://queued.example/v1");
  queued.in_failover_queue = true;
  for (const auto& p : {provider_at("flagged", "https://flagged.example/v1"),
                        provider_at("chosen", "https://chosen.example/v1"), queued})
    ASSERT_TRUE(database::dao::providers::save_provider(db, "codex", p));
  // The database still flags an older choice; the local settings hold the one in force.
  ASSERT_TRUE(database::dao::providers::set_current_provider(db, "codex", "flagged"));
  ASSERT_TRUE(settings::set_current_provider_codex(std::string("chosen")));
  const auto targets = gateway::build_targets(db);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].provider_id, "chosen");
  EXPECT_TRUE(targets[0].current);
  EXPECT_EQ(targets[1].provider_id, "queued");
  EXPECT_FALSE(targets[1].current);
  settings::testing::reset_settings_store();
}

TEST(ModelProbe, BodiesPerDialect) {
  EXPECT_EQ(
      boost::json::serialize(probe_body(ScanDialect::Responses, "gpt-5[1m]")),
      R"({"model":"gpt-5","input":[{"role":"user","content":[{"type":"input_text","text":"Reply with the single word OK."}]}],"max_output_tokens":16,"store":false,"stream":false})");
  EXPECT_EQ(
      boost::json::serialize(probe_body(ScanDialect::Chat, "m")),
      R"({"model":"m","messages":[{"role":"user","content":"Reply with the single word OK."}],"max_tokens":16,"stream":false})");
  EXPECT_EQ(
      boost::json::serialize(probe_body(ScanDialect::Anthropic, "claude-x[1M]")),
      R"({"model":"claude-x","messages":[{"role":"user","content":"Reply with the single word OK."}],"max_tokens":16})");
}

TEST(ModelProbe, ReplyClassification) {
  const std::tuple<std::uint16_t, std::string_view, ModelOutcome> cases[] = {
      {200, "anything, even an error", ModelOutcome::Ok},
      {204, "", ModelOutcome::Ok},
      {401, "model not found", ModelOutcome::Auth},
      {402, "", ModelOutcome::RateLimited},
      {429, "", ModelOutcome::RateLimited},
      {404, "quota", ModelOutcome::ModelUnavailable},
      {403, R"({"error":{"code":"insufficient_quota"}})", ModelOutcome::RateLimited},
      {403, "Model NOT FOUND here", ModelOutcome::ModelUnavailable},
      {403, "forbidden", ModelOutcome::Auth},
      {500, "model does not exist", ModelOutcome::ModelUnavailable},
      {503, "当前分组无可用渠道", ModelOutcome::ModelUnavailable},
      {400, "余额不足", ModelOutcome::RateLimited},
      {418, "teapot", ModelOutcome::UpstreamError},
  };
  for (const auto& [status, text, outcome] : cases)
    EXPECT_EQ(classify_response(status, text), outcome) << status << text;
}

TEST(ModelProbe, UpstreamErrorMessages) {
  const std::string long_text(1000, 'x');
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"error":"bad model"})", "bad model"},
      {R"({"error":{"message":"no such model","type":"x"}})", "no such model"},
      {R"({"error":{"type":"x"}})", R"({"error":{"type":"x"}})"},
      {R"({"message":"top level"})", "top level"},
      {R"({"error":{"message":42}})", R"({"error":{"message":42}})"},
      {long_text, std::string(240, 'x')},
      {"   \n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(upstream_error_message(text), message) << text;
}

TEST(ModelProbe, ItemStatus) {
  auto facts = [](std::vector<ModelOutcome> outcomes, std::optional<std::string> skipped = std::nullopt) {
    ModelCheckFacts f;
    for (auto outcome : outcomes)
      f.checks.push_back(ModelCheck{"m", outcome, std::nullopt, 1, std::nullopt, true});
    f.skipped = std::move(skipped);
    return f;
  };
  EXPECT_EQ(model_checks_status(facts({})), CheckStatus::Skipped);
  EXPECT_EQ(model_checks_status(facts({ModelOutcome::Ok}, "no_models")), CheckStatus::Skipped);
  EXPECT_EQ(model_checks_status(facts({ModelOutcome::Ok, ModelOutcome::Ok})), CheckStatus::Ok);
  EXPECT_EQ(model_checks_status(facts({ModelOutcome::Ok, ModelOutcome::ModelUnavailable})),
            CheckStatus::Warn);
  EXPECT_EQ(model_checks_status(facts({ModelOutcome::Timeout, ModelOutcome::ModelUnavailable})),
            CheckStatus::Fail);
}

TEST(ScanTargets, DialectUrlAndModelsPerProvider) {
  struct Case {
    const char* name;
    app_config::Provider provider;
    std::optional<std::string> endpoint;
    ScanDialect dialect;
  };
  auto full_url = provider_at("full", "https://relay.example/custom/messages");
  full_url.meta.emplace().is_full_url = true;
  auto chat = provider_at("chat", "https://relay.example/v1");
  chat.meta.emplace().api_format = "openai_chat";
  auto anthropic = provider_at("claude", "https://relay.example/v1");
  anthropic.meta.emplace().api_format = "anthropic";
  auto official = provider_at("codex-official", "https://chatgpt.com/backend-api/codex");
  official.meta.emplace().provider_type = "codex_oauth";
  const Case cases[] = {
      {"responses", provider_at("plain", "https://relay.example/v1"), "https://relay.example/v1/responses",
       ScanDialect::Responses},
      {"already at /responses", provider_at("ends", "https://relay.example/v1/responses"),
       "https://relay.example/v1/responses", ScanDialect::Responses},
      {"full url kept", full_url, "https://relay.example/custom/messages", ScanDialect::Responses},
      {"chat by its url", provider_at("chat-url", "https://relay.example/v1/chat/completions"),
       "https://relay.example/v1/chat/completions", ScanDialect::Chat},
      {"chat", chat, "https://relay.example/v1/chat/completions", ScanDialect::Chat},
      {"anthropic", anthropic, "https://relay.example/v1/messages", ScanDialect::Anthropic},
      {"account login", official, std::nullopt, ScanDialect::Responses},
  };
  for (const auto& c : cases) {
    const auto target = target_for_provider(c.provider, true);
    ASSERT_EQ(target.has_value(), c.endpoint.has_value()) << c.name;
    if (!target) continue;
    EXPECT_EQ(target->endpoint, *c.endpoint) << c.name;
    EXPECT_EQ(target->dialect, c.dialect) << c.name;
    EXPECT_EQ(target->api_key, "sk-probe") << c.name;
    ASSERT_FALSE(target->candidates.empty()) << c.name;
    EXPECT_EQ(target->candidates.front().model, "gpt-5-codex") << c.name;
    EXPECT_FALSE(target->candidates.front().exposed) << c.name;
  }
}

TEST(ScanTargets, ImageRelayWhenSwitchedOnWithABase) {
  settings::ImageGenSettings relay;
  relay.use_custom_relay = true;
  relay.relay_base_url = "  https://images.example/v1//  ";
  relay.relay_api_key = " sk-img ";
  const auto target = image_relay_target(relay);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->provider_id, "image-relay");
  EXPECT_EQ(target->provider_name, "https://images.example/v1");
  EXPECT_EQ(target->base_url, "https://images.example/v1");
  EXPECT_EQ(target->endpoint, "https://images.example/v1/images/generations");
  EXPECT_EQ(target->api_key, "sk-img");
  EXPECT_TRUE(target->image_relay);
  EXPECT_FALSE(target->current);
  relay.use_custom_relay = false;
  EXPECT_FALSE(image_relay_target(relay));
  relay.use_custom_relay = true;
  relay.relay_base_url = " / ";
  EXPECT_FALSE(image_relay_target(relay));
}

TEST(ModelCheck, ProbesTheFirstTwelveModelsWithTheProvidersCredentials) {
  testing::MockUpstream upstream;
  upstream.set_handler([](const testing::SeenRequest& seen) {
    const auto body = boost::json::parse(seen.body);
    const auto model = std::string(body.at("model").as_string());
    if (model == "gone") return testing::MockReply::json(404, R"({"error":{"message":"model gone"}})");
    return testing::MockReply::json(200, R"({"output":[]})");
  });
  auto provider = provider_at("p1", upstream.base_url() + "/v1");
  provider.meta.emplace().custom_user_agent = "  my-agent/1.0 ";
  auto target = target_for_provider(provider, true);
  ASSERT_TRUE(target);
  target->candidates = {{"gpt-5[1m]", true}, {"gone", true}};
  for (int i = 0; i < 11; ++i) target->candidates.push_back({"m" + std::to_string(i), true});
  auto [status, facts] = testing::run_on_runtime(check_models(*target));
  EXPECT_EQ(status, CheckStatus::Warn);
  ASSERT_EQ(facts.checks.size(), 12u);
  EXPECT_EQ(upstream.request_count(), 12u);
  EXPECT_EQ(facts.checks[0].model, "gpt-5[1m]");
  EXPECT_EQ(facts.checks[0].outcome, ModelOutcome::Ok);
  EXPECT_EQ(facts.checks[0].status, 200);
  EXPECT_FALSE(facts.checks[0].message);
  EXPECT_EQ(facts.checks[1].outcome, ModelOutcome::ModelUnavailable);
  EXPECT_EQ(facts.checks[1].message, "model gone");
  EXPECT_EQ(facts.checks[11].model, "m9");
  EXPECT_EQ(facts.provider_id, "p1");
  EXPECT_TRUE(facts.current);
  bool saw_stripped = false;
  for (const auto& seen : upstream.requests()) {
    EXPECT_EQ(seen.target, "/v1/responses");
    EXPECT_EQ(seen.header("authorization"), "Bearer sk-probe");
    EXPECT_EQ(seen.header("user-agent"), "my-agent/1.0");
    EXPECT_EQ(seen.header("accept"), "application/json");
    if (boost::json::parse(seen.body).at("model").as_string() == "gpt-5") saw_stripped = true;
  }
  EXPECT_TRUE(saw_stripped);
}

TEST(ModelCheck, SkippedWithoutKeyOrModelsAndUnreachableIsNetwork) {
  ScanTarget target;
  target.provider_id = "p";
  target.endpoint = "http://127.0.0.1:1/responses";
  target.candidates = {{"m", true}};
  auto [status, facts] = testing::run_on_runtime(check_models(target));
  EXPECT_EQ(status, CheckStatus::Skipped);
  EXPECT_EQ(facts.skipped, "no_credentials");
  target.api_key = "k";
  target.candidates.clear();
  std::tie(status, facts) = testing::run_on_runtime(check_models(target));
  EXPECT_EQ(facts.skipped, "no_models");
  target.candidates = {{"m", false}};
  std::tie(status, facts) = testing::run_on_runtime(check_models(target));
  EXPECT_EQ(status, CheckStatus::Fail);
  ASSERT_EQ(facts.checks.size(), 1u);
  EXPECT_EQ(facts.checks[0].outcome, ModelOutcome::Network);
  EXPECT_FALSE(facts.checks[0].status);
  EXPECT_TRUE(facts.checks[0].message);
  EXPECT_FALSE(facts.checks[0].exposed);
}

}  // namespace
}  // namespace larkspan::capability_scan::model_check
