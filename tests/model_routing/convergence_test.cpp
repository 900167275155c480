// Convergence of a managed connection's request to its routed model's
// capabilities, and the compaction reroute to an official model.
#include "proxy/model_routing/convergence.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/support/json_text.hpp"
#include "proxy/model_routing/model_routing.hpp"
#include "proxy/model_routing/served_cache.hpp"
#include "settings/store.hpp"
#include "support/temp_home.hpp"

namespace larkspan::proxy::model_routing {
namespace {

namespace json = boost::json;

class ConvergenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::testing::reset_settings_store();
    provider.id = "custom-managed";
    provider.name = "Gateway";
  }
  void TearDown() override {
    settings::testing::reset_settings_store();
    model_routing::clear_served_cache();
  }
  void expose(const std::string& id, settings::ModelCapabilities caps) {
    ASSERT_TRUE(settings::update_app_settings([&](settings::AppSettings& s) {
      if (!s.model_routing) s.model_routing.emplace();
      ModelEntry e;
      e.id = id;
      e.exposed = true;
      e.capabilities = std::move(caps);
      s.model_routing->connections["custom-managed"].models.push_back(std::move(e));
    }));
  }
  testing::TempHome home;
  app_config::Provider provider;
};

TEST_F(ConvergenceTest, EffortMovesToASupportedOne) {
  settings::ModelCapabilities two;
  two.reasoning = true;
  two.reasoning_efforts = {"low", "high"};
  expose("kimi-two", two);
  settings::ModelCapabilities three = two;
  three.reasoning_efforts = {"high", "low", "medium"};
  expose("kimi-three", three);
  struct Case {
    const char* model;
    const char* asked;
    const char* expected;
  };
  for (const Case c : {Case{"kimi-two", "xhigh", "high"}, Case{"kimi-two", "minimal", "low"},
                       Case{"kimi-two", "turbo", "low"}, Case{"kimi-three", "turbo", "medium"},
                       Case{"kimi-two", "high", "high"}}) {
    auto body =
        json::parse(fmt::format(R"({{"model":"{}","reasoning":{{"effort":"{}"}}}})", c.model, c.asked));
    auto report = converge_request(provider, "/v1/responses", body, false);
    ASSERT_TRUE(report) << c.model << " " << c.asked;
    EXPECT_EQ(body.at_pointer("/reasoning/effort").as_string(), c.expected) << c.model << " " << c.asked;
    if (std::string_view(c.asked) != c.expected) {
      EXPECT_EQ(report->effort_from, c.asked);
      EXPECT_EQ(report->effort_to, c.expected);
    }
  }
}

TEST_F(ConvergenceTest, NoReasoningModelLosesReasoningState) {
  settings::ModelCapabilities caps;
  caps.reasoning = false;
  expose("deepseek-chat", caps);
  auto body = json::parse(R"({"model":"deepseek-chat","reasoning":{"effort":"high"},
    "include":["reasoning.encrypted_content"],
    "input":[{"type":"reasoning","encrypted_content":"x"},{"type":"message","role":"user","content":"hi"}],
    "tools":[{"type":"web_search_preview"},{"type":"custom","name":"apply_patch"},{"type":"function","name":"f"}],
    "text":{"verbosity":"low"},"store":false,"stream":true})");
  auto report = converge_request(provider, "/responses", body, false);
  ASSERT_TRUE(report);
  // What stays keeps the client's order.
  EXPECT_EQ(
      json_text::compact(body),
      R"({"model":"deepseek-chat","input":[{"type":"message","role":"user","content":"hi"}],"tools":[{"type":"function","name":"f"}],"store":false,"stream":true})");
  EXPECT_TRUE(report->reasoning_removed);
  EXPECT_EQ(report->reasoning_items_removed, 1u);
  EXPECT_EQ(report->web_search_tools_removed, 1u);
  EXPECT_EQ(report->custom_tools_removed, 1u);
  EXPECT_TRUE(report->verbosity_removed);
  EXPECT_NE(convergence_log_text(*report, "custom-managed")
                .find("reasoning_removed=true, reasoning_items_removed=1"),
            std::string::npos);
}

TEST_F(ConvergenceTest, TextOnlyModelGetsImagesReplaced) {
  settings::ModelCapabilities caps;
  caps.image_input = false;
  expose("glm-5.1", caps);
  auto body = json::parse(R"({"model":"glm-5.1","input":[{"type":"message","role":"user",
    "content":[{"type":"input_text","text":"see"},{"type":"input_image","image_url":"data:x"}]}]})");
  auto report = converge_request(provider, "/v1/responses", body, false);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->images_replaced, 1u);
  EXPECT_EQ(json_text::compact(body.at_pointer("/input/0/content/1")),
            R"({"type":"input_text","text":"[Unsupported Image]"})");
}

TEST_F(ConvergenceTest, RequestsThatDoNotQualifyPassUnchanged) {
  settings::ModelCapabilities caps;
  caps.reasoning = false;
  expose("deepseek-chat", caps);
  expose("gpt-5", caps);
  model_routing::remember_served(
      model_routing::served_key("custom-managed", 0),
      {json::parse(R"({"models":[{"slug":"GPT-5","visibility":"list"}]})"), std::nullopt});
  const std::string original = R"({"model":"deepseek-chat","reasoning":{"effort":"high"}})";
  struct Case {
    const char* name;
    std::string provider_id;
    std::string path;
    std::string body;
  };
  for (const auto& c :
       {Case{"other provider", "custom-codex-connection", "/v1/responses", original},
        Case{"chat path", "custom-managed", "/v1/chat/completions", original},
        Case{
            "own request", "custom-managed", "/v1/responses",
            R"({"model":"deepseek-chat","reasoning":{"effort":"high"},"_larkspan_skip_model_routing":true})"},
        Case{"unknown model", "custom-managed", "/v1/responses", R"({"model":"nope","reasoning":{}})"},
        Case{"official slug", "custom-managed", "/v1/responses", R"({"model":"gpt-5","reasoning":{}})"}}) {
    app_config::Provider p = provider;
    p.id = c.provider_id;
    auto body = json::parse(c.body);
    EXPECT_FALSE(converge_request(p, c.path, body, false)) << c.name;
    EXPECT_EQ(json_text::compact(body), json_text::compact(json::parse(c.body))) << c.name;
  }
}

TEST_F(ConvergenceTest, CompactionOfAThirdPartyModelGoesToAnOfficialModel) {
  settings::ModelCapabilities caps;
  caps.reasoning = false;
  expose("deepseek-chat", caps);
  model_routing::remember_served(
      model_routing::served_key("custom-managed", 0),
      {json::parse(
           R"({"models":[{"slug":"gpt-5","visibility":"list"},{"slug":"gpt-5.6-sol","visibility":"hide"}]})"),
       std::nullopt});
  auto body = json::parse(
      R"({"model":"deepseek-chat","reasoning":{"effort":"high"},"input":[{"type":"compaction_trigger"}]})");
  auto report = converge_request(provider, "/v1/responses", body, false);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->rerouted_official_model, "gpt-5.6-sol");
  EXPECT_EQ(
      json_text::compact(body),
      R"({"model":"gpt-5.6-sol","reasoning":{"effort":"high"},"input":[{"type":"compaction_trigger"}]})");
  EXPECT_NE(convergence_log_text(*report, "custom-managed")
                .find("compaction rerouted to official model=gpt-5.6-sol"),
            std::string::npos);
}

}  // namespace
}  // namespace larkspan::proxy::model_routing
