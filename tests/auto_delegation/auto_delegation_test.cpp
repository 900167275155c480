// Auto delegation's role files, delegation instructions, runtime-policy view and the
// save over a real database and a temporary Codex home.
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <boost/json.hpp>

#include "auto_delegation/role_files.hpp"
#include "auto_delegation/runtime_policy.hpp"
#include "auto_delegation/status.hpp"
#include "base/support/version.hpp"
#include "database/dao/providers.hpp"
#include "database/database.hpp"
#include "settings/accessors.hpp"
#include "settings/model_routing_writes.hpp"
#include "settings/store.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::auto_delegation {
namespace {

namespace fs = std::filesystem;
namespace ad = proxy::delegation;
using testing::read_file;
using testing::write_file;

class AutoDelegationTest : public ::testing::Test {
 protected:
  void SetUp() override { settings::testing::reset_settings_store(); }
  void TearDown() override { settings::testing::reset_settings_store(); }

  fs::path codex_home() const { return home.path() / ".codex"; }

  /// A managed Codex connection whose pool holds the exposed model "M" (levels low, medium).
  std::shared_ptr<database::Database> managed_connection() {
    auto db = database::open_database_at(home.data_dir() / "lk-dev.db");
    EXPECT_TRUE(db.has_value());
    app_config::Provider provider;
    provider.id = "custom-managed";
    provider.name = "Gateway";
    provider.settings_config = boost::json::object{{"config", ""}};
    EXPECT_TRUE(database::dao::providers::save_provider(**db, "codex", provider));
    EXPECT_TRUE(database::dao::providers::set_current_provider(**db, "codex", "custom-managed"));
    settings::ModelEntry m;
    m.id = "M";
    m.exposed = true;
    m.capabilities.reasoning = true;
    m.capabilities.reasoning_efforts = {"low", "medium"};
    EXPECT_TRUE(settings::upsert_routed_model("custom-managed", m));
    return *db;
  }

  testing::TempHome home;
  testing::ScopedEnv codex_env{"CODEX_HOME", std::nullopt};
};

ad::DelegationPlan plan_with(
    std::vector<std::pair<ad::DelegationRoleKind, std::optional<std::string>>> usable) {
  ad::DelegationPlan plan;
  plan.planner = "gpt-6-astra";
  for (const auto role : ad::kRoles) {
    ad::DelegationRole r;
    r.role = role;
    r.model = "m-" + std::string(ad::role_name(role));
    for (const auto& [kind, effort] : usable) {
      if (kind != role) continue;
      r.usable = r.in_catalog = true;
      r.reasoning_effort = effort;
    }
    plan.roles.push_back(r);
  }
  return plan;
}

TEST_F(AutoDelegationTest, RoleFileParsesBackAndCarriesTheMarker) {
  ad::DelegationRole role{
      ad::DelegationRoleKind::Reviewer, "gpt-6-astra", std::string("high"), true, true, true};
  const auto text = render_role_file(role);
  EXPECT_TRUE(
      text.starts_with("# larkspan:auto-delegation managed v" + std::string(version::current()) + "\n"));
  auto parsed = toml::parse(text);
  ASSERT_TRUE(parsed) << parsed.error().description();
  EXPECT_EQ(parsed.table()["name"].value_or(std::string()), "reviewer");
  EXPECT_EQ(parsed.table()["model_reasoning_effort"].value_or(std::string()), "high");
  const auto instructions = parsed.table()["developer_instructions"].value_or(std::string());
  EXPECT_TRUE(instructions.ends_with("\n\n[Larkspan role: reviewer]"));
  EXPECT_NE(parsed.table()["description"].value_or(std::string()).find("\"no defects found\""),
            std::string::npos);
  role.reasoning_effort.reset();
  EXPECT_EQ(render_role_file(role).find("model_reasoning_effort"), std::string::npos);
}

TEST_F(AutoDelegationTest, InstructionsListUsableRolesAndCostBullets) {
  settings::AutoDelegationSettings s;
  EXPECT_FALSE(picker_instructions(s, plan_with({})).has_value());
  s.enabled = true;
  const auto none = picker_instructions(s, plan_with({}));
  ASSERT_TRUE(none.has_value());
  EXPECT_NE(none->instructions.find("instead of spawning a new one.\n\n\n\nIf a role's model is unavailable"),
            std::string::npos);
  const auto some = picker_instructions(s, plan_with({{ad::DelegationRoleKind::Explorer, "low"},
                                                      {ad::DelegationRoleKind::Writer, std::nullopt}}));
  EXPECT_TRUE(some->instructions.starts_with("## Delegation by role (Larkspan · 智能分工)\n\n"));
  EXPECT_NE(some->instructions.find("- `explorer` (m-explorer, low): read-only codebase questions;"),
            std::string::npos);
  EXPECT_NE(some->instructions.find("- `writer` (m-writer): documentation,"), std::string::npos);
  EXPECT_NE(some->instructions.find("- Do not read files"), std::string::npos);
  EXPECT_EQ(some->instructions.find("Run a `reviewer`"), std::string::npos);
  EXPECT_TRUE(some->instructions.ends_with("用量记录.\n"));
}

TEST_F(AutoDelegationTest, WriterKeepsForeignFilesAndCleansAgentsMd) {
  settings::AutoDelegationSettings s;
  s.enabled = true;
  const auto plan = plan_with({{ad::DelegationRoleKind::Explorer, "low"}});
  write_file(role_file_path(ad::DelegationRoleKind::Writer), "# larkspan:auto-delegation managed v0\nold");
  write_file(role_file_path(ad::DelegationRoleKind::Reviewer), "name = \"mine\"\n");
  write_file(
      codex_home() / "AGENTS.md",
      "<!-- larkspan:auto-delegation:begin -->\nold\n<!-- larkspan:auto-delegation:end -->\n\n# Mine\n");
  ASSERT_TRUE(write_managed_block(s, plan));
  EXPECT_EQ(read_file(role_file_path(ad::DelegationRoleKind::Explorer)), render_role_file(plan.roles[0]));
  EXPECT_FALSE(fs::exists(role_file_path(ad::DelegationRoleKind::Writer)));
  EXPECT_EQ(read_file(role_file_path(ad::DelegationRoleKind::Reviewer)), "name = \"mine\"\n");
  EXPECT_EQ(read_file(codex_home() / "AGENTS.md"), "# Mine\n");
  const auto states = role_file_states(plan);
  EXPECT_TRUE(states[0].present && states[0].managed && !states[0].outdated);
  EXPECT_TRUE(states[2].present && !states[2].managed);

  // A foreign file for a role that is to be written refuses the whole write.
  write_file(role_file_path(ad::DelegationRoleKind::Explorer), "name = \"explorer\"\n");
  auto refused = write_managed_block(s, plan);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find(role_file_path(ad::DelegationRoleKind::Explorer).string()),
            std::string::npos);

  // Disabling removes managed files and the then empty folder... but a foreign file keeps it.
  s.enabled = false;
  ASSERT_TRUE(write_managed_block(s, plan));
  EXPECT_TRUE(fs::exists(role_file_path(ad::DelegationRoleKind::Reviewer)));
}

TEST_F(AutoDelegationTest, RuntimePolicyInStepOnlyWithTheRoleModels) {
  settings::CodexRuntimePolicySettings policy;
  const auto plan = plan_with({{ad::DelegationRoleKind::Reviewer, "high"}});
  EXPECT_FALSE(runtime_policy_view(policy, plan).in_sync);
  EXPECT_TRUE(runtime_policy_view(policy, plan_with({})).in_sync);
  policy.enabled = true;
  policy.values["review_model"] = "m-reviewer";
  policy.values["model"] = "other";
  const auto view = runtime_policy_view(policy, plan);
  EXPECT_TRUE(view.in_sync);
  EXPECT_EQ(view.values.size(), 1u);
  policy.values["review_model"] = nullptr;
  EXPECT_FALSE(runtime_policy_view(policy, plan).in_sync);
}

TEST_F(AutoDelegationTest, SaveWritesTheExplorerRoleOrRefusesAForeignFile) {
  auto db = managed_connection();
  settings::AutoDelegationSettings given;
  given.enabled = true;
  given.explorer = " M ";
  auto saved = save(*db, given, false, {});
  ASSERT_TRUE(saved) << saved.error();
  const auto explorer = read_file(codex_home() / "agents/larkspan/explorer.toml");
  EXPECT_TRUE(
      explorer.starts_with("# larkspan:auto-delegation managed v" + std::string(version::current()) + "\n"));
  EXPECT_NE(explorer.find("model_reasoning_effort = \"low\""), std::string::npos);
  EXPECT_NE(explorer.find("[Larkspan role: explorer]\""), std::string::npos);
  EXPECT_EQ(saved->settings.explorer, "M");
  ASSERT_TRUE(saved->settings.picker.has_value());
  EXPECT_EQ(saved->settings.picker->planner, "gpt-6-astra");
  EXPECT_FALSE(saved->picker_outdated);
  EXPECT_TRUE(saved->roles[0].usable);
  EXPECT_FALSE(saved->warning.has_value());
  EXPECT_EQ(record::to_value(*saved).as_object().at("pickerSlug").as_string(), "auto-delegation");

  // A foreign explorer file: the save fails naming it and nothing changes.
  settings::testing::reset_settings_store();
  const auto before = settings::get_auto_delegation();
  const auto path = codex_home() / "agents/larkspan/explorer.toml";
  write_file(path, "name = \"explorer\"\n");
  given.explorer = "M";
  given.enabled = true;
  given.worker = "M";
  auto refused = save(*db, given, false, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("写入角色文件失败，设置未保存。\n")) << refused.error();
  EXPECT_NE(refused.error().find(path.string()), std::string::npos);
  EXPECT_EQ(settings::get_auto_delegation(), before);
  EXPECT_EQ(read_file(path), "name = \"explorer\"\n");
}

TEST_F(AutoDelegationTest, ConflictsNameAgentFilesAndConfigTables) {
  write_file(codex_home() / "agents/team/w.toml", "name = \"writer\"\n");
  write_file(codex_home() / "agents/larkspan/writer.toml", "name = \"writer\"\n");
  write_file(codex_home() / "agents/a/b/c/d/e/f/g/deep.toml", "name = \"worker\"\n");
  write_file(codex_home() / "config.toml", "[agents.reviewer]\nx = 1\n");
  const auto conflicts = conflicting_agents();
  ASSERT_EQ(conflicts.size(), 2u);
  EXPECT_EQ(conflicts[0], "reviewer: config.toml [agents.reviewer]");
  EXPECT_EQ(conflicts[1], "writer: " + (codex_home() / "agents/team/w.toml").string());
}

}  // namespace
}  // namespace larkspan::auto_delegation
