// The auto-delegation planner resend: which failures of which sub-agent requests go
// once more on the planner model, and the planner body.
#include "proxy/forward/planner_fallback.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "proxy/model_routing/delegation_requests.hpp"
#include "proxy/model_routing/served_cache.hpp"

namespace larkspan::proxy::forward {
namespace {

namespace json = boost::json;

// Sets just the kind and the status, so the cases below that share a request and settings differ
// by status alone.
ProxyError upstream(std::uint16_t status) {
  ProxyError e;
  e.kind = ProxyErrorKind::UpstreamError;
  e.status = status;
  return e;
}

// The developer message carries the explorer's role instructions, which mark the body as a
// sub-agent request. The effort "minimal" is not among the levels of the catalogue in SetUp (low,
// medium), so a resend has to change it.
json::value role_request(std::string_view model) {
  json::object dev;
  dev["type"] = "message";
  dev["role"] = "developer";
  dev["content"] = std::string(delegation::role_instructions(delegation::DelegationRoleKind::Explorer));
  json::object body;
  body["model"] = model;
  body["input"] = json::array{json::value(std::move(dev))};
  body["reasoning"] = json::object{{"effort", "minimal"}};
  return json::value(std::move(body));
}

class PlannerFallbackTest : public ::testing::Test {
 protected:
  // The served cache outlives a test, so it is emptied before and after each one. The planner is
  // taken only from a catalogue remembered for this provider, which is why one listing gpt-6-astra
  // is stored first.
  void SetUp() override {
    model_routing::clear_served_cache();
    model_routing::remember_served(
        model_routing::served_key("custom-managed", 1),
        {json::parse(
             R"({"models":[{"slug":"gpt-6-astra","supported_reasoning_levels":[{"effort":"low"},{"effort":"medium"}]}]})"),
         std::nullopt});
    provider.id = "custom-managed";
    settings.enabled = true;
    // Spelt in other letters than the requests use, so a role model has to match without regard to
    // case.
    settings.explorer = "GLM-4.5-Air";
  }
  void TearDown() override { model_routing::clear_served_cache(); }

  app_config::Provider provider;
  settings::AutoDelegationSettings settings;
};

// The padded model comes back trimmed and in the request's letters, not in the setting's
// "GLM-4.5-Air". No planner is set here, so gpt-6-astra comes from the default. The effort goes
// from "minimal" to "medium", a level the planner lists.
TEST_F(PlannerFallbackTest, ResendsRoleRequestsOnThePlanner) {
  const auto planned =
      plan_auto_delegation_with(provider, role_request(" glm-4.5-air "), upstream(429), settings);
  ASSERT_TRUE(planned.has_value());
  EXPECT_EQ(planned->role_model, "glm-4.5-air");
  EXPECT_EQ(planned->planner_model, "gpt-6-astra");
  EXPECT_EQ(planned->body.at("model").as_string(), "gpt-6-astra");
  EXPECT_EQ(planned->body.at("reasoning").at("effort").as_string(), "medium");
  for (std::uint16_t status : {400, 404, 408, 409, 422, 500, 503}) {
    EXPECT_TRUE(plan_auto_delegation_with(provider, role_request("glm-4.5-air"), upstream(status), settings))
        << status;
  }
}

TEST_F(PlannerFallbackTest, NoResendWhenAPieceIsMissing) {
  // These three statuses stop the resend even though the provider, role, marker and planner are
  // the same as in the passing cases above.
  for (std::uint16_t status : {401, 403, 413}) {
    EXPECT_FALSE(plan_auto_delegation_with(provider, role_request("glm-4.5-air"), upstream(status), settings))
        << status;
  }
  // Status 429 is resent for the fixture's provider, so the refusal here comes from the provider.
  app_config::Provider official;
  official.id = "codex-official";
  official.category = "official";
  EXPECT_FALSE(plan_auto_delegation_with(official, role_request("glm-4.5-air"), upstream(429), settings));
  // Not a role model, the planner itself, no role marker, or switched off.
  EXPECT_FALSE(plan_auto_delegation_with(provider, role_request("other"), upstream(500), settings));
  // The explorer is set to the planner's own id, so the request does name a role model. What
  // refuses it is that model and planner are the same, again without regard to case.
  EXPECT_FALSE(plan_auto_delegation_with(provider, role_request("GPT-6-ASTRA"), upstream(500), [&] {
    auto s = settings;
    s.explorer = "gpt-6-astra";
    return s;
  }()));
  // The model is the explorer's, but the empty input holds no role instructions, so the model name
  // alone is not enough.
  EXPECT_FALSE(plan_auto_delegation_with(provider, json::parse(R"({"model":"glm-4.5-air","input":[]})"),
                                         upstream(500), settings));
  auto off = settings;
  off.enabled = false;
  EXPECT_FALSE(plan_auto_delegation_with(provider, role_request("glm-4.5-air"), upstream(500), off));
  // A planner outside the provider's official catalogue.
  auto elsewhere = settings;
  // The cached catalogue lists gpt-6-astra only, so this planner cannot be found there.
  elsewhere.planner = "gpt-5.6-terra";
  EXPECT_FALSE(plan_auto_delegation_with(provider, role_request("glm-4.5-air"), upstream(500), elsewhere));
}

}  // namespace
}  // namespace larkspan::proxy::forward
