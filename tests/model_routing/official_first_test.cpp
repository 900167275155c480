// Official first: thread standing from a new thread's body, the fallback rules
// after a failed official attempt, and the model-not-found test.
#include "official_quota/official_first.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include "official_quota/official_quota.hpp"
#include "settings/accessors.hpp"
#include "settings/store.hpp"
#include "support/run_on_runtime.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::proxy::official_first {
namespace {

namespace json = boost::json;

TEST(OfficialFirst, NewThreadStandingFromItsBody) {
  struct Case {
    const char* body;
    ThreadDecision expected;
  };
  for (const auto& c :
       {Case{R"({"input":[{"role":"user","content":"hi"}]})", ThreadDecision::New},
        Case{R"([1])", ThreadDecision::New},
        Case{R"({"previous_response_id":"resp_1","input":[]})", ThreadDecision::Elsewhere},
        Case{R"({"previous_response_id":"","input":[]})", ThreadDecision::New},
        Case{R"({"input":[{"role":"assistant","content":"x"}]})", ThreadDecision::Elsewhere},
        Case{R"({"input":[{"type":"function_call_output","output":"x"}]})", ThreadDecision::Elsewhere},
        Case{R"({"input":[{"type":"compaction"}]})", ThreadDecision::Elsewhere}}) {
    EXPECT_EQ(decision_from_body(json::parse(c.body)), c.expected) << c.body;
  }
}

TEST(OfficialFirst, ModelNotFound) {
  EXPECT_TRUE(is_model_not_found(R"({"error":{"code":"MODEL_NOT_FOUND"}})", "x"));
  EXPECT_TRUE(is_model_not_found("The model `GPT-9` does not exist", " gpt-9 "));
  EXPECT_TRUE(is_model_not_found("gpt-9 model is not supported", "gpt-9"));
  EXPECT_TRUE(is_model_not_found("model gpt-9 is not supported here", "gpt-9"));
  EXPECT_FALSE(is_model_not_found("does not exist", ""));
  EXPECT_FALSE(is_model_not_found("rate limited", "gpt-9"));
}

TEST(OfficialFirst, FallbackRules) {
  official_quota::TrackerScope fresh;
  struct Case {
    const char* name;
    ProxyError error;
    bool force;
    std::optional<FallbackReason> reason;  // none: the error is kept
    std::uint8_t kind;
  };
  const std::vector<Case> cases = {
      {"proxy auth", ProxyError::auth_error("no login"), false, FallbackReason::Auth, 0},
      {"401", ProxyError::upstream_error(401, "{}"), false, FallbackReason::Auth, 0},
      {"403 cloudflare wins", ProxyError::upstream_error(403, "Cloudflare says Unauthorized"), true,
       std::nullopt, 0},
      {"403 token", ProxyError::upstream_error(403, "token_expired"), false, FallbackReason::Auth, 0},
      {"404 model", ProxyError::upstream_error(404, R"({"error":{"code":"model_not_found"}})"), false,
       FallbackReason::UnsupportedModel, 4},
      {"400 history", ProxyError::upstream_error(400, "Encrypted content could not be verified"), false,
       FallbackReason::ForeignHistory, 4},
      {"429 usage", ProxyError::upstream_error(429, R"({"error":{"type":"usage_limit_reached"}})"), false,
       FallbackReason::UsageLimit, 1},
      {"429 other kept", ProxyError::upstream_error(429, R"({"error":{"type":"rate_limit"}})"), false,
       std::nullopt, 0},
      {"429 other forced", ProxyError::upstream_error(429, R"({"error":{"type":"rate_limit"}})"), true,
       FallbackReason::Other, 4},
  };
  for (const auto& c : cases) {
    auto out = official_fallback("thread-1", c.force, "gpt-9", c.error);
    if (!c.reason) {
      EXPECT_TRUE(std::holds_alternative<ProxyError>(out)) << c.name;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Fallback>(out)) << c.name;
    EXPECT_EQ(std::get<Fallback>(out).reason, *c.reason) << c.name;
    EXPECT_EQ(std::get<Fallback>(out).kind, c.kind) << c.name;
  }
  // The rejected model is remembered for the model gate.
  auto state = official_quota::lock_state();
  EXPECT_TRUE(state->rejected_models.contains("gpt-9"));
}

TEST(OfficialFirst, ProviderRecordAndExemptions) {
  const auto record = official_provider_record();
  EXPECT_EQ(record.id, "codex-official");
  EXPECT_EQ(record.category, "official");
  EXPECT_EQ(json::serialize(record.settings_config), R"({"config":""})");
  const auto plain = json::parse(R"({"model":"gpt-5"})");
  EXPECT_FALSE(exempt_reason("gpt-5", "gpt-5", plain));
  EXPECT_EQ(exempt_reason("auto-delegation", "gpt-5", plain), "the model is chosen by smart delegation");
  EXPECT_EQ(exempt_reason("gpt-5", "gpt-5-mini", plain), "the model is chosen by smart delegation");
  EXPECT_EQ(exempt_reason("gpt-5", "gpt-5", json::parse(R"({"_larkspan_skip_model_routing":true})")),
            "request made by Larkspan itself");
}

TEST(OfficialFirst, SubAgentRequestsAreExemptWhileAutoDelegationIsOn) {
  testing::TempHome home;
  settings::testing::reset_settings_store();
  const auto sub_agent = json::parse(
      R"({"model":"glm-4.5-air","input":[{"role":"developer","content":"x [Larkspan role: explorer]"},)"
      R"({"role":"user","content":"find it"}]})");
  EXPECT_FALSE(exempt_reason("glm-4.5-air", "glm-4.5-air", sub_agent));
  settings::AutoDelegationSettings on;
  on.enabled = true;
  ASSERT_TRUE(settings::set_auto_delegation(on));
  EXPECT_EQ(exempt_reason("glm-4.5-air", "glm-4.5-air", sub_agent),
            "sub-agent model is chosen by smart delegation");
  // The marker only counts in a developer message.
  const auto user_only =
      json::parse(R"({"model":"m","input":[{"role":"user","content":"[Larkspan role: worker]"}]})");
  EXPECT_FALSE(exempt_reason("m", "m", user_only));
  settings::testing::reset_settings_store();
}

TEST(OfficialFirst, OfficialCredentialsOnlyForThisComputersLogin) {
  testing::TempHome home;
  const auto codex_home = home.path() / ".codex";
  testing::ScopedEnv codex_home_env{"CODEX_HOME", codex_home.string()};
  auto headers_with = [](std::vector<std::string> authorizations) {
    core::Headers headers;
    for (auto& value : authorizations) headers.append("Authorization", value);
    headers.append("x-other", "kept");
    return headers;
  };

  // No local login: nothing can be checked, nothing is applied.
  auto no_login = headers_with({"Bearer tok-local"});
  EXPECT_EQ(apply_official_auth(no_login), AuthOutcome::NotAppliedLocal);
  EXPECT_EQ(no_login.get("authorization"), "Bearer tok-local");

  testing::write_file(codex_home / "auth.json",
                      R"({"tokens":{"access_token":"tok-local","account_id":"acct-1"}})");
  ::chmod((codex_home / "auth.json").c_str(), 0600);
  struct Case {
    std::vector<std::string> authorizations;
    AuthOutcome expected;
  };
  for (const auto& c : {Case{{"Bearer someone-else"}, AuthOutcome::NotAppliedClient},
                        Case{{"Bearer tok-local", "Bearer tok-local"}, AuthOutcome::NotAppliedClient},
                        Case{{"BEARER tok-local"}, AuthOutcome::NotAppliedClient}}) {
    auto headers = headers_with(c.authorizations);
    EXPECT_EQ(apply_official_auth(headers), c.expected) << c.authorizations.size();
    EXPECT_FALSE(headers.get("chatgpt-account-id")) << "nothing of the login is put on a refused request";
  }
  auto accepted = headers_with({"bearer tok-local  "});
  EXPECT_EQ(apply_official_auth(accepted), AuthOutcome::Applied);
  EXPECT_EQ(accepted.get("authorization"), "Bearer tok-local");
  EXPECT_EQ(accepted.get("chatgpt-account-id"), "acct-1");
  EXPECT_EQ(accepted.get("x-other"), "kept");
  // A request without Authorization came with the route token: it goes with this computer's login.
  auto without = headers_with({});
  EXPECT_EQ(apply_official_auth(without), AuthOutcome::Applied);
  EXPECT_EQ(without.get("authorization"), "Bearer tok-local");
  EXPECT_EQ(without.get("chatgpt-account-id"), "acct-1");
  // Without Authorization and without a local login there is nothing to apply.
  std::filesystem::remove(codex_home / "auth.json");
  auto nothing = headers_with({});
  EXPECT_EQ(apply_official_auth(nothing), AuthOutcome::NotAppliedLocal);
  EXPECT_FALSE(nothing.get("authorization"));
}

TEST(OfficialFirst, HardStopOnTheOfficialConnection) {
  official_quota::TrackerScope fresh;
  RequestFacts facts{official_provider_record(), std::string("thread-1")};
  const auto body = json::parse(R"({"model":"gpt-5","input":[]})");
  auto route = [&](std::string path) {
    return testing::run_on_runtime(route_official_first(nullptr, facts, path, "gpt-5", body));
  };
  EXPECT_TRUE(std::holds_alternative<NotApplicable>(route("/v1/responses"))) << "hard stop off";
  official_quota::QuotaSettings settings;
  settings.hard_stop = true;
  official_quota::set_settings(settings);
  auto stopped = route("/v1/responses?x=1");
  ASSERT_TRUE(std::holds_alternative<HardStop>(stopped));
  EXPECT_EQ(std::get<HardStop>(stopped).verdict.kind, Verdict::Kind::NoReading);
  EXPECT_EQ(reason_of(std::get<HardStop>(stopped).verdict).kind, relay::OfficialFirstReason::QuotaNotRead);
  EXPECT_TRUE(std::holds_alternative<NotApplicable>(route("/v1/chat/completions")));
  // Another connection with official first off is left alone.
  facts.provider.id = "custom-managed";
  facts.provider.category.reset();
  EXPECT_TRUE(std::holds_alternative<NotApplicable>(route("/v1/responses")));
}

}  // namespace
}  // namespace larkspan::proxy::official_first
