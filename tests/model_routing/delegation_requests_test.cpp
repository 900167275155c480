// Picker resolution, instruction injection, role recognition and retargeting of
// auto-delegation requests.
#include "proxy/model_routing/delegation_requests.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace larkspan::proxy::delegation {
namespace {

namespace json = boost::json;

TEST(DelegationPicker, ResolvesOnlyTheExactPickerId) {
  settings::AutoDelegationSettings s;
  EXPECT_FALSE(resolve_picker_model_with("Auto-Delegation", s).has_value());
  EXPECT_FALSE(resolve_picker_model_with("gpt-6-astra", s).has_value());
  auto plain = resolve_picker_model_with("  auto-delegation ", s);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->model, "gpt-6-astra");
  EXPECT_EQ(plain->instructions, "");
  s.planner = "gpt-5.6-sol";
  EXPECT_EQ(resolve_picker_model_with("auto-delegation", s)->model, "gpt-5.6-sol");
  s.picker = settings::DelegationPicker{"gpt-5.6-terra", "## Delegation by role\n..."};
  auto saved = resolve_picker_model_with("auto-delegation", s);
  EXPECT_EQ(saved->model, "gpt-5.6-terra");
  EXPECT_EQ(saved->instructions, "## Delegation by role\n...");
}

TEST(DelegationInstructions, InsertedAfterLeadingDeveloperMessagesOnce) {
  json::value body = json::parse(R"({"model":"auto-delegation","input":[
    {"type":"message","role":"developer","content":"a"},
    {"type":"message","role":"developer","content":[{"type":"input_text","text":"b"}]},
    {"type":"message","role":"user","content":"hi"}]})");
  EXPECT_TRUE(inject_delegation_instructions(body, "  ## Delegation by role\nuse roles \n"));
  const auto& items = body.at("input").as_array();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(
      json::serialize(items[2]),
      R"({"type":"message","role":"developer","content":[{"type":"input_text","text":"## Delegation by role\nuse roles"}]})");
  EXPECT_FALSE(inject_delegation_instructions(body, "## Delegation by role\nuse roles"));  // idempotent
  EXPECT_EQ(body.at("input").as_array().size(), 4u);

  struct Case {
    const char* body;
    const char* instructions;
  };
  const Case refused[] = {
      {R"({"input":[]})", "   "},
      {R"([1])", "x"},
      {R"({"instructions":"pre ## Delegation by role","input":[]})", "## Delegation by role"},
      {R"({"input":"text"})", "x"},
  };
  for (const auto& c : refused) {
    json::value b = json::parse(c.body);
    const auto before = json::serialize(b);
    EXPECT_FALSE(inject_delegation_instructions(b, c.instructions)) << c.body;
    EXPECT_EQ(json::serialize(b), before);
  }
  json::value first = json::parse(R"({"input":[{"role":"user","content":"x"}]})");
  EXPECT_TRUE(inject_delegation_instructions(first, "rules"));
  EXPECT_EQ(first.at("input").as_array()[0].at("role").as_string(), "developer");
}

TEST(DelegationRole, MarkerWinsThenInstructionsPrefix) {
  const std::string worker(role_instructions(DelegationRoleKind::Worker));
  const auto dev = [](const std::string& text) {
    json::object item;
    item["role"] = "developer";
    item["content"] = text;
    json::object body;
    body["input"] = json::array{json::value(std::move(item))};
    return json::value(std::move(body));
  };
  EXPECT_EQ(request_role(dev(worker + "\n\n[Larkspan role: explorer]")), DelegationRoleKind::Explorer);
  EXPECT_EQ(request_role(dev("x [Larkspan role:   reviewer  ] y")), DelegationRoleKind::Reviewer);
  EXPECT_EQ(request_role(dev(worker + " [Larkspan role: boss]")), DelegationRoleKind::Worker);
  EXPECT_EQ(request_role(dev("[Larkspan role: writer")), DelegationRoleKind::Writer);
  EXPECT_FALSE(request_role(dev("plain developer text")).has_value());
  EXPECT_FALSE(
      request_role(json::parse(R"({"input":[{"role":"user","content":"[Larkspan role: worker]"}]})")));
  EXPECT_EQ(
      request_role(json::parse(
          R"({"input":[{"role":"developer","content":[{"type":"input_text","text":"no"},{"text":"[Larkspan role: worker]"}]}]})")),
      DelegationRoleKind::Worker);
}

TEST(DelegationRetarget, EffortKeptValidForTheModel) {
  struct Case {
    const char* effort;
    std::vector<std::string> levels;
    const char* expected;
  };
  const Case cases[] = {
      {"xhigh", {"low", "high"}, "low"},
      {"xhigh", {"low", "medium", "high"}, "medium"},
      {"high", {}, "high"},
      {"none", {}, "medium"},
      {"high", {"low", "high"}, "high"},
  };
  for (const auto& c : cases) {
    json::object body;
    body["model"] = "old";
    body["reasoning"] = json::object{{"effort", c.effort}};
    const auto out = set_reasoning_effort(json::value(body), "new", c.levels);
    EXPECT_EQ(out.at("model").as_string(), "new");
    EXPECT_EQ(out.at("reasoning").at("effort").as_string(), c.expected) << c.effort;
  }
  const auto no_reasoning = set_reasoning_effort(json::parse(R"({"input":[]})"), "m", {"low"});
  EXPECT_EQ(json::serialize(no_reasoning), R"({"input":[],"model":"m"})");
}

}  // namespace
}  // namespace larkspan::proxy::delegation
