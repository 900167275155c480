// Auto delegation's offered models, model picks, role resolution, settings
// normalisation and the models a save hands to the pool.
#include "proxy/model_routing/auto_delegation.hpp"

#include <gtest/gtest.h>

#include "base/support/record.hpp"

namespace larkspan::proxy::delegation {
namespace {

using settings::AutoDelegationSettings;
using settings::ModelEntry;

ModelEntry routed(std::string id, bool exposed, std::vector<std::string> efforts = {}) {
  ModelEntry e;
  e.id = std::move(id);
  e.display_name = e.id + " name";
  e.owned_by = "acme";
  e.exposed = exposed;
  if (!efforts.empty()) {
    e.capabilities.reasoning = true;
    e.capabilities.reasoning_efforts = std::move(efforts);
  }
  return e;
}

TEST(AutoDelegationModels, OfficialFirstThenRoutedWithoutJudgeOrCaseRepeats) {
  const std::vector<OfficialSlug> official = {{"gpt-5.6-sol", {"low", "medium", "high"}},
                                              {"gpt-6-astra", {}}};
  const std::vector<ModelEntry> pool = {
      routed("GPT-5.6-SOL", true), routed("quorvel-auto", true), routed("team/quorvel-2", true),
      routed("glm-4.5-air", true, {"low", "high"}), routed("hidden-one", false)};
  const auto models = offered_models_from(official, pool);
  ASSERT_EQ(models.size(), 4u);
  EXPECT_EQ(models[0].id, "gpt-5.6-sol");
  EXPECT_TRUE(models[0].official);
  EXPECT_EQ(models[0].owned_by, "openai");
  EXPECT_FALSE(models[0].display_name.has_value());
  EXPECT_EQ(models[1].id, "gpt-6-astra");
  EXPECT_TRUE(models[1].reasoning_levels.empty());
  EXPECT_EQ(models[2].id, "glm-4.5-air");
  EXPECT_FALSE(models[2].official);
  EXPECT_EQ(models[2].reasoning_levels, (std::vector<std::string>{"low", "high"}));
  EXPECT_EQ(models[3].id, "hidden-one");
  EXPECT_EQ(record::to_compact(models[3]),
            R"({"id":"hidden-one","displayName":"hidden-one name","ownedBy":"acme","official":false,)"
            R"("exposed":false,"pickerHidden":false,"reasoningLevels":[]})");
}

TEST(AutoDelegationModels, NoProviderGivesDefaultsThatAreNotUsable) {
  const auto plan = role_models(AutoDelegationSettings{}, {});
  EXPECT_EQ(plan.planner, "gpt-6-astra");
  ASSERT_EQ(plan.roles.size(), 4u);
  const char* firsts[] = {"glm-4.5-air", "gpt-5.6-terra", "gpt-6-astra", "gpt-5.6-luna"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(plan.roles[i].role, kRoles[i]);
    EXPECT_EQ(plan.roles[i].model, firsts[i]);
    EXPECT_FALSE(plan.roles[i].reasoning_effort.has_value());
    EXPECT_FALSE(plan.roles[i].official || plan.roles[i].in_catalog || plan.roles[i].usable);
  }
  EXPECT_EQ(record::to_compact(plan.roles[0]),
            R"({"role":"explorer","model":"glm-4.5-air","reasoningEffort":null,"official":false,)"
            R"("inCatalog":false,"usable":false})");
}

TEST(AutoDelegationModels, PickPrefersCandidatesWithLevelsAndKeepsConfigured) {
  const auto models = offered_models_from({{"gpt-5.6-luna", {}}, {"gpt-5.6-sol", {"low"}}}, {});
  // explorer: glm absent; luna offered without levels; sol offered with levels.
  EXPECT_EQ(pick_model(std::nullopt, role_candidates(DelegationRoleKind::Explorer), models), "gpt-5.6-sol");
  const auto without_levels = offered_models_from({{"gpt-5.6-luna", {}}}, {});
  EXPECT_EQ(pick_model(std::nullopt, role_candidates(DelegationRoleKind::Explorer), without_levels),
            "gpt-5.6-luna");
  EXPECT_EQ(pick_model(std::string("not-offered"), role_candidates(DelegationRoleKind::Explorer), models),
            "not-offered");

  AutoDelegationSettings s;
  s.worker = "not-offered";
  const auto plan = role_models(s, models);
  EXPECT_EQ(plan.roles[1].model, "not-offered");
  EXPECT_FALSE(plan.roles[1].usable);
}

TEST(AutoDelegationModels, EffortFollowsRolePreferenceElseFirstLevel) {
  struct Case {
    std::vector<std::string> levels;
    DelegationRoleKind role;
    std::string effort;
  };
  const Case cases[] = {
      {{"high", "xhigh"}, DelegationRoleKind::Explorer, "high"},
      {{"high", "xhigh"}, DelegationRoleKind::Reviewer, "high"},
      {{"low", "medium", "xhigh"}, DelegationRoleKind::Reviewer, "xhigh"},
      {{"minimal", "medium"}, DelegationRoleKind::Writer, "minimal"},
      {{"low", "high"}, DelegationRoleKind::Worker, "high"},
  };
  for (const auto& c : cases) {
    AutoDelegationSettings s;
    role_setting(s, c.role) = "m";
    const auto plan = role_models(s, offered_models_from({{"m", c.levels}}, {}));
    const auto* role = plan.find(c.role);
    ASSERT_NE(role, nullptr);
    EXPECT_EQ(role->reasoning_effort, c.effort);
    EXPECT_TRUE(role->usable);
    EXPECT_TRUE(role->official);
  }
}

TEST(AutoDelegationModels, ListedButNotExposedIsNotInCatalog) {
  AutoDelegationSettings s;
  s.explorer = "secret";
  const auto plan = role_models(s, offered_models_from({}, {routed("secret", false, {"low"})}));
  EXPECT_FALSE(plan.roles[0].in_catalog);
  EXPECT_FALSE(plan.roles[0].usable);
  EXPECT_EQ(plan.roles[0].reasoning_effort, "low");
}

TEST(AutoDelegationSettingsRules, NormaliseStoreAndPoolModels) {
  AutoDelegationSettings raw;
  raw.enabled = true;
  raw.planner = "  gpt-6-astra ";
  raw.explorer = "   ";
  raw.worker = " glm-4.5-air";
  raw.picker = settings::DelegationPicker{"x", "y"};
  auto s = normalize_settings(raw);
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.planner, "gpt-6-astra");
  EXPECT_FALSE(s.explorer.has_value());
  EXPECT_EQ(s.worker, "glm-4.5-air");
  EXPECT_FALSE(s.picker.has_value());

  const auto models = offered_models_from({{"gpt-5.6-luna", {"low"}}, {"gpt-6-astra", {"high"}}},
                                          {routed("glm-4.5-air", true, {"low"})});
  const auto plan = role_models(s, models);
  store_role_models(s, plan);
  EXPECT_EQ(s.explorer, "glm-4.5-air");  // default pinned
  EXPECT_EQ(s.reviewer, "gpt-6-astra");  // default pinned
  EXPECT_EQ(s.writer, "gpt-5.6-luna");
  EXPECT_EQ(s.planner, "gpt-6-astra");  // never rewritten

  AutoDelegationSettings next;
  next.worker = "elsewhere";      // not offered: appended
  next.writer = "GPT-5.6-LUNA";   // official: never appended
  next.reviewer = "glm-4.5-air";  // unchanged (case-insensitive) but routed: listed by the plan only
  AutoDelegationSettings previous;
  previous.reviewer = "GLM-4.5-AIR";
  EXPECT_EQ(new_pool_models(next, previous, models),
            (std::vector<std::string>{"glm-4.5-air", "glm-4.5-air", "elsewhere"}));
}

TEST(AutoDelegationSettingsRules, RoleWordsAreExact) {
  EXPECT_EQ(role_from_name("writer"), DelegationRoleKind::Writer);
  EXPECT_FALSE(role_from_name("Writer").has_value());
  EXPECT_FALSE(role_from_name(" writer").has_value());
}

}  // namespace
}  // namespace larkspan::proxy::delegation
