// Auto delegation on the real proxy: the picker id goes out as the planner with its
// delegation instructions, and a sub-agent request its gateway refuses is sent once
// more on the planner (with a notice), except for a refusal no other model mends.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "model_routing_e2e/managed_road.hpp"
#include "proxy/core/notices.hpp"
#include "proxy/endpoints/mirror_cache.hpp"
#include "proxy/model_routing/delegation_requests.hpp"
#include "proxy/model_routing/served_cache.hpp"
#include "settings/accessors.hpp"

namespace larkspan::testing {
namespace {

namespace json = boost::json;

// Its first line is the text the picker test counts in the body that was sent.
constexpr std::string_view kPlannerText = "## Delegation by role\nHand research to the explorer.";

// Counts matches that do not overlap, moving on by the length of the part after each one. The part
// must therefore not be empty, or the search would stay where it is.
std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Looks like a request from an explorer sub-agent: the model is the one SetUp assigns to that
// role, and the developer message holds the role's own instructions. Both are needed for the proxy
// to treat it as delegated work.
std::string explorer_request() {
  json::object developer{
      {"type", "message"},
      {"role", "developer"},
      {"content",
       std::string(proxy::delegation::role_instructions(proxy::delegation::DelegationRoleKind::Explorer))}};
  json::object user{{"type", "message"}, {"role", "user"}, {"content", "find the parser"}};
  return json::serialize(json::object{{"model", "glm-4.5-air"},
                                      {"stream", true},
                                      {"input", json::array{std::move(developer), std::move(user)}}});
}

class AutoDelegationE2E : public ::testing::Test {
 protected:
  // Leftover catalogues and notices are cleared first, because the tests count notices and rely on
  // the catalogue served here. The delegation settings are stored before the takeover, and the GET
  // at the end fills the served catalogue, without which the planner would not be found.
  void SetUp() override {
    proxy::model_routing::clear_served_cache();
    proxy::endpoints::clear_mirror_slot();
    proxy::notices::clear();
    road.connect();
    settings::AutoDelegationSettings delegation;
    delegation.enabled = true;
    // Has to be a slug from mirror_catalogue(), since the resend looks for the planner in the
    // served catalogue.
    delegation.planner = "gpt-5";
    delegation.explorer = "glm-4.5-air";
    delegation.picker = settings::DelegationPicker{"gpt-5", std::string(kPlannerText)};
    ASSERT_TRUE(settings::set_auto_delegation_value(delegation));
    road.take_over();
    // The planner must be in the catalogue Codex was served.
    ASSERT_EQ(http_request("GET", road.route_url() + "/models").status, 200);
  }
  void TearDown() override {
    proxy::model_routing::clear_served_cache();
    proxy::endpoints::clear_mirror_slot();
  }

  /// The gateway refuses the explorer's model with `status` and answers every other model.
  void refuse_explorer_with(unsigned status) {
    // Catalogue requests are answered first, because they need not carry a JSON body with a
    // "model" to parse. The handler replaces the one ManagedRoad installed, so it has to pass them
    // on to the mirror itself.
    road.mock.set_handler([this, status](const SeenRequest& seen) {
      if (seen.target.find("models.json") != std::string::npos) return road.mirror(seen);
      if (json::parse(seen.body).at("model") == "glm-4.5-air") {
        return MockReply::json(status, R"({"error":{"message":"not now","type":"rate_limit"}})");
      }
      return main_road_answer_stream();
    });
  }

  // The models in the order the gateway saw them, without catalogue requests, so the last element
  // is the model of the final attempt.
  std::vector<std::string> sent_models() const {
    std::vector<std::string> models;
    for (const auto& seen : road.model_requests())
      models.emplace_back(json::parse(seen.body).at("model").as_string());
    return models;
  }

  HttpAnswer post(std::string body) {
    return http_request("POST", road.route_url() + "/responses",
                        {{"content-type", "application/json"}, {"x-codex-thread-id", "thread-delegation"}},
                        std::move(body));
  }

  ManagedRoad road;
};

// The picker id is not a real model, so the gateway must see the configured planner, gpt-5, in its
// place, and in a single request.
TEST_F(AutoDelegationE2E, ThePickerGoesOutAsThePlannerWithItsInstructionsOnce) {
  auto answer = post(R"({"model":"auto-delegation","stream":true,"input":[
      {"type":"message","role":"developer","content":"codex rules"},
      {"type":"message","role":"user","content":"split the work"}]})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto sent = road.model_requests();
  ASSERT_EQ(sent.size(), 1u);
  const auto body = json::parse(sent[0].body);
  EXPECT_EQ(body.at("model"), "gpt-5");
  // The heading is counted in the raw body. It holds no line break, so JSON escaping leaves it
  // unchanged, which is not true of the whole planner text.
  EXPECT_EQ(occurrences(sent[0].body, "## Delegation by role"), 1u) << sent[0].body;
  // In the posted body index 1 is the user message. A developer role there shows that the
  // instructions went in as a message of their own, ahead of the user's.
  EXPECT_EQ(body.at_pointer("/input/1/role"), "developer");
}

// The client sees a normal 200 answer although the first model was refused. The explorer's model
// may have been tried more than once, so the test fixes only that gpt-5 came last and exactly
// once. The notice names the model that was refused, not the planner.
TEST_F(AutoDelegationE2E, ARefusedSubAgentRequestIsResentOnceOnThePlanner) {
  refuse_explorer_with(429);
  auto answer = post(explorer_request());
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_NE(answer.body.find(kMainRoadAnswer), std::string::npos);
  const auto models = sent_models();
  ASSERT_FALSE(models.empty());
  EXPECT_EQ(models.back(), "gpt-5");
  EXPECT_EQ(std::count(models.begin(), models.end(), "gpt-5"), 1);
  const auto notices = proxy::notices::snapshot();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, "delegation_fallback");
  EXPECT_EQ(notices[0].model, "glm-4.5-air");
}

// The gateway's 401 reaches the client unchanged, gpt-5 is not asked and no fallback notice is
// left. Other kinds of notice are allowed.
TEST_F(AutoDelegationE2E, AnAuthenticationRefusalIsNotResent) {
  refuse_explorer_with(401);
  auto answer = post(explorer_request());
  EXPECT_EQ(answer.status, 401) << answer.body;
  const auto models = sent_models();
  EXPECT_EQ(std::count(models.begin(), models.end(), "gpt-5"), 0);
  for (const auto& notice : proxy::notices::snapshot()) EXPECT_NE(notice.kind, "delegation_fallback");
}

}  // namespace
}  // namespace larkspan::testing
