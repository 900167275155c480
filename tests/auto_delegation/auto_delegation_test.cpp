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

// Both hooks reset the settings store, so nothing one test stored carries into the next. The
// members below exist before SetUp runs and outlive TearDown, so each reset already happens with
// the temporary home in place.
class AutoDelegationTest : public ::testing::Test {
 protected:
  void SetUp() override { settings::testing::reset_settings_store(); }
  void TearDown() override { settings::testing::reset_settings_store(); }

  // With CODEX_HOME out of the environment, the code under test falls back to this folder under
  // the home, which is where the tests plant files and look for results.
  fs::path codex_home() const { return home.path() / ".codex"; }

  /// A managed Codex connection whose pool holds the exposed model "M" (levels low, medium).
  std::shared_ptr<database::Database> managed_connection() {
    // The provider is saved before it is made current and before a model is routed to it, since
    // both later steps refer to it by id. The checks are EXPECT because gtest's ASSERT macros
    // return without a value and do not compile in a function that returns one.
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
  // Declared after home, so it is destroyed first: the variable is restored before the temporary
  // folder goes away.
  testing::ScopedEnv codex_env{"CODEX_HOME", std::nullopt};
};

// Builds a plan with one entry for every role in kRoles, where only the listed ones are usable.
// For example, plan_with({{Explorer, "low"}}) gives the explorer model "m-explorer" with effort
// "low", while the reviewer still gets the name "m-reviewer" but stays unusable.
ad::DelegationPlan plan_with(
    std::vector<std::pair<ad::DelegationRoleKind, std::optional<std::string>>> usable) {
  ad::DelegationPlan plan;
  plan.planner = "gpt-6-astra";
  for (const auto role : ad::kRoles) {
    ad::DelegationRole r;
    r.role = role;
    r.model = "m-" + std::string(ad::role_name(role));
    // A listed role without an effort becomes usable with an empty one, which is how the tests
    // reach the output that names no level.
    for (const auto& [kind, effort] : usable) {
      if (kind != role) continue;
      r.usable = r.in_catalog = true;
      r.reasoning_effort = effort;
    }
    // Unusable roles are pushed as well, so plan.roles keeps the order of kRoles and the tests can
    // address an entry by index.
    plan.roles.push_back(r);
  }
  return plan;
}

// The text is parsed back instead of compared whole, which shows that quotes and line breaks in
// the instructions survive TOML escaping.
TEST_F(AutoDelegationTest, RoleFileParsesBackAndCarriesTheMarker) {
  ad::DelegationRole role{
      ad::DelegationRoleKind::Reviewer, "gpt-6-astra", std::string("high"), true, true, true};
  const auto text = render_role_file(role);
  // The marker has to be the first line: it is what later tells a managed file from one the user
  // wrote. It carries the running version, so the expected text is built from version::current().
  EXPECT_TRUE(
      text.starts_with("# larkspan:auto-delegation managed v" + std::string(version::current()) + "\n"));
  auto parsed = toml::parse(text);
  ASSERT_TRUE(parsed) << parsed.error().description();
  EXPECT_EQ(parsed.table()["name"].value_or(std::string()), "reviewer");
  EXPECT_EQ(parsed.table()["model_reasoning_effort"].value_or(std::string()), "high");
  const auto instructions = parsed.table()["developer_instructions"].value_or(std::string());
  EXPECT_TRUE(instructions.ends_with("\n\n[Larkspan role: reviewer]"));
  // The description itself contains double quotes, so this finds the phrase only if they were
  // escaped when written.
  EXPECT_NE(parsed.table()["description"].value_or(std::string()).find("\"no defects found\""),
            std::string::npos);
  // Without an effort the key is left out altogether and not written as an empty string.
  role.reasoning_effort.reset();
  EXPECT_EQ(render_role_file(role).find("model_reasoning_effort"), std::string::npos);
}

TEST_F(AutoDelegationTest, InstructionsListUsableRolesAndCostBullets) {
  settings::AutoDelegationSettings s;
  // Switched off means no instructions at all, while switched on with no usable role still gives
  // the general text, as the next case shows.
  EXPECT_FALSE(picker_instructions(s, plan_with({})).has_value());
  s.enabled = true;
  const auto none = picker_instructions(s, plan_with({}));
  ASSERT_TRUE(none.has_value());
  // The part between these two paragraphs is empty when no role is usable, so the blank lines on
  // either side of it meet and make four line breaks in a row.
  EXPECT_NE(none->instructions.find("instead of spawning a new one.\n\n\n\nIf a role's model is unavailable"),
            std::string::npos);
  // One role with an effort and one without cover both forms of the list entry: "(m-explorer,
  // low)" and "(m-writer)".
  const auto some = picker_instructions(s, plan_with({{ad::DelegationRoleKind::Explorer, "low"},
                                                      {ad::DelegationRoleKind::Writer, std::nullopt}}));
  EXPECT_TRUE(some->instructions.starts_with("## Delegation by role (Larkspan · 智能分工)\n\n"));
  EXPECT_NE(some->instructions.find("- `explorer` (m-explorer, low): read-only codebase questions;"),
            std::string::npos);
  EXPECT_NE(some->instructions.find("- `writer` (m-writer): documentation,"), std::string::npos);
  EXPECT_NE(some->instructions.find("- Do not read files"), std::string::npos);
  // The reviewer is not usable in this plan, so advice that tells the model to run one must be
  // missing too.
  EXPECT_EQ(some->instructions.find("Run a `reviewer`"), std::string::npos);
  EXPECT_TRUE(some->instructions.ends_with("用量记录.\n"));
}

// One write meets four starting states: no explorer file, a managed writer file that is no longer
// wanted, a foreign reviewer file, and an AGENTS.md that still holds a marked block.
TEST_F(AutoDelegationTest, WriterKeepsForeignFilesAndCleansAgentsMd) {
  settings::AutoDelegationSettings s;
  s.enabled = true;
  const auto plan = plan_with({{ad::DelegationRoleKind::Explorer, "low"}});
  // The marker makes this file managed although its version is old. The writer is not usable in
  // the plan, so the file is removed and not refreshed.
  write_file(role_file_path(ad::DelegationRoleKind::Writer), "# larkspan:auto-delegation managed v0\nold");
  // There is no marker, so the file belongs to the user. The reviewer is not to be written here,
  // so the file is left alone and does not stop the write.
  write_file(role_file_path(ad::DelegationRoleKind::Reviewer), "name = \"mine\"\n");
  // The marked block and the blank line after it both go, which leaves exactly "# Mine\n" with no
  // gap at the top.
  write_file(
      codex_home() / "AGENTS.md",
      "<!-- larkspan:auto-delegation:begin -->\nold\n<!-- larkspan:auto-delegation:end -->\n\n# Mine\n");
  ASSERT_TRUE(write_managed_block(s, plan));
  EXPECT_EQ(read_file(role_file_path(ad::DelegationRoleKind::Explorer)), render_role_file(plan.roles[0]));
  EXPECT_FALSE(fs::exists(role_file_path(ad::DelegationRoleKind::Writer)));
  EXPECT_EQ(read_file(role_file_path(ad::DelegationRoleKind::Reviewer)), "name = \"mine\"\n");
  EXPECT_EQ(read_file(codex_home() / "AGENTS.md"), "# Mine\n");
  // States follow the role order of the plan: index 0 is the explorer just written, index 2 the
  // foreign reviewer file.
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
  // The same foreign explorer file that refused the previous call does not matter now: with the
  // feature off no role is to be written, so nothing stands in the way.
  ASSERT_TRUE(write_managed_block(s, plan));
  EXPECT_TRUE(fs::exists(role_file_path(ad::DelegationRoleKind::Reviewer)));
}

TEST_F(AutoDelegationTest, RuntimePolicyInStepOnlyWithTheRoleModels) {
  settings::CodexRuntimePolicySettings policy;
  const auto plan = plan_with({{ad::DelegationRoleKind::Reviewer, "high"}});
  // The policy is still at its defaults while the plan has a usable reviewer, so the two are out
  // of step. With no usable role there is nothing to compare, and the next line counts that as in
  // step.
  EXPECT_FALSE(runtime_policy_view(policy, plan).in_sync);
  EXPECT_TRUE(runtime_policy_view(policy, plan_with({})).in_sync);
  policy.enabled = true;
  policy.values["review_model"] = "m-reviewer";
  // This key belongs to no role. It must not disturb in_sync, and the view leaves it out, which is
  // why values has a single entry below.
  policy.values["model"] = "other";
  const auto view = runtime_policy_view(policy, plan);
  EXPECT_TRUE(view.in_sync);
  EXPECT_EQ(view.values.size(), 1u);
  // A null marks a cleared value. The key is present, but it does not count as holding the
  // reviewer's model.
  policy.values["review_model"] = nullptr;
  EXPECT_FALSE(runtime_policy_view(policy, plan).in_sync);
}

TEST_F(AutoDelegationTest, SaveWritesTheExplorerRoleOrRefusesAForeignFile) {
  auto db = managed_connection();
  settings::AutoDelegationSettings given;
  given.enabled = true;
  // The surrounding spaces are trimmed before the model is looked up and stored: the role becomes
  // usable and the settings read back as "M".
  given.explorer = " M ";
  auto saved = save(*db, given, false, {});
  ASSERT_TRUE(saved) << saved.error();
  const auto explorer = read_file(codex_home() / "agents/larkspan/explorer.toml");
  EXPECT_TRUE(
      explorer.starts_with("# larkspan:auto-delegation managed v" + std::string(version::current()) + "\n"));
  // The settings name no effort, so it comes from the model: "low", one of the two levels that
  // managed_connection gave it.
  EXPECT_NE(explorer.find("model_reasoning_effort = \"low\""), std::string::npos);
  // The closing quote directly after the tag shows that the tag ends the instructions.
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
  // This replaces the managed file the first save wrote. Without the marker line the same path now
  // counts as the user's.
  write_file(path, "name = \"explorer\"\n");
  given.explorer = "M";
  given.enabled = true;
  // The first save had no worker, so the refused settings differ from it and the comparison with
  // `before` cannot pass just because nothing was to change.
  given.worker = "M";
  auto refused = save(*db, given, false, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("写入角色文件失败，设置未保存。\n")) << refused.error();
  EXPECT_NE(refused.error().find(path.string()), std::string::npos);
  EXPECT_EQ(settings::get_auto_delegation(), before);
  EXPECT_EQ(read_file(path), "name = \"explorer\"\n");
}

TEST_F(AutoDelegationTest, ConflictsNameAgentFilesAndConfigTables) {
  // This file and the next declare the same role name. Only this one is reported, because
  // agents/larkspan is the feature's own folder.
  write_file(codex_home() / "agents/team/w.toml", "name = \"writer\"\n");
  write_file(codex_home() / "agents/larkspan/writer.toml", "name = \"writer\"\n");
  // Seven folders below agents, this file is not reported, so the result stays at two entries.
  write_file(codex_home() / "agents/a/b/c/d/e/f/g/deep.toml", "name = \"worker\"\n");
  // A role can also be declared as a table in config.toml with no file of its own. Such a conflict
  // is named by its table and not by a path.
  write_file(codex_home() / "config.toml", "[agents.reviewer]\nx = 1\n");
  const auto conflicts = conflicting_agents();
  ASSERT_EQ(conflicts.size(), 2u);
  EXPECT_EQ(conflicts[0], "reviewer: config.toml [agents.reviewer]");
  EXPECT_EQ(conflicts[1], "writer: " + (codex_home() / "agents/team/w.toml").string());
}

// ---- The review and memory models through the runtime policy and config.toml ------------

using Policy = settings::CodexRuntimePolicySettings;

// A null value is kept as an entry, so a cleared key differs from a missing one when the tests
// compare whole policies: {"review_model": null} is not equal to {}.
Policy policy_of(bool enabled, std::map<std::string, boost::json::value> values) {
  Policy policy;
  policy.enabled = enabled;
  policy.values = std::move(values);
  return policy;
}

class TaskModelsTest : public AutoDelegationTest {
 protected:
  fs::path config_path() const { return codex_home() / "config.toml"; }

  /// Saves the settings with the reviewer and the writer on "M" (or without them).
  std::expected<AutoDelegationStatus, std::string> save_roles(bool enabled, bool reviewer, bool writer) {
    // Each call starts from default settings, so a role that is not asked for is passed as unset
    // and does not keep the model of an earlier save.
    settings::AutoDelegationSettings given;
    given.enabled = enabled;
    if (reviewer) given.reviewer = "M";
    if (writer) given.writer = "M";
    return save(*db_, given, false, {});
  }

  // Returns the optional itself, so "no policy stored" stays distinct from "an empty policy
  // stored". The rollback test depends on that difference.
  std::optional<Policy> stored() const { return settings::get_app_settings().codex_runtime_policy; }

  void SetUp() override {
    // The base reset comes first, so the provider and the model are set up after it and are there
    // when a test begins.
    AutoDelegationTest::SetUp();
    db_ = managed_connection();
  }

  std::shared_ptr<database::Database> db_;
};

// Turned on, the usable roles' models go into the policy and from it into config.toml.
TEST_F(TaskModelsTest, ApplyingWritesTheUsableRolesModelsIntoThePolicyAndTheFile) {
  struct Case {
    const char* name;
    bool reviewer;
    bool writer;
    std::map<std::string, boost::json::value> values;
  };
  // The reviewer's model goes to one key, the writer's to two, both under "memories.".
  const Case cases[] = {
      {"reviewer only", true, false, {{"review_model", "M"}}},
      {"reviewer and writer",
       true,
       true,
       {{"memories.consolidation_model", "M"}, {"memories.extract_model", "M"}, {"review_model", "M"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts with no policy and a file that holds one unrelated key. Without this the
    // second case would begin with the first one's review_model already set.
    ASSERT_TRUE(settings::replace_codex_runtime_policy(std::nullopt));
    write_file(config_path(), "model = \"gpt-5\"\n");
    auto saved = save_roles(true, c.reviewer, c.writer);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_FALSE(saved->warning) << saved->warning.value_or("");
    EXPECT_EQ(stored(), policy_of(true, c.values));
    EXPECT_TRUE(saved->runtime_policy.in_sync);
    const auto file = toml::parse(read_file(config_path()));
    EXPECT_EQ(file["model"].value<std::string>(), "gpt-5");
    EXPECT_EQ(file["review_model"].value<std::string>(), "M");
    // The dotted policy key becomes a nested one in the file: "memories.extract_model" is
    // extract_model in the table memories. If the table is missing, the lookup gives an empty
    // optional, which is what the reviewer-only case expects.
    EXPECT_EQ(file["memories"]["extract_model"].value<std::string>(),
              c.writer ? std::optional<std::string>("M") : std::nullopt);
    EXPECT_EQ(file["memories"]["consolidation_model"].value<std::string>(),
              c.writer ? std::optional<std::string>("M") : std::nullopt);
  }
  // With neither role usable nothing is touched and nothing is said.
  const auto before = stored();
  const auto file_before = read_file(config_path());
  auto saved = save_roles(true, false, false);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_FALSE(saved->warning);
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(read_file(config_path()), file_before);
}

// A policy that is off but holds other values (or a cleared value that config.toml still has)
// would bring them back when turned on: nothing is stored or written, and the user is told
// which. One that holds nothing else is turned on.
TEST_F(TaskModelsTest, ApplyingRefusesToReviveOtherStoredValues) {
  struct Case {
    const char* name;
    Policy before;
    std::string file;
    std::optional<std::string> refused_label;
  };
  // In the second case the policy holds a null. An enabled policy removes such a key from
  // config.toml, so turning this one on would drop the "low" that the file has now. In the third
  // the single stored key is one the save sets anyway, so "old" is simply replaced by "M".
  const Case cases[] = {
      {"another value", policy_of(false, {{"model_reasoning_effort", "high"}}), "model = \"gpt-5\"\n",
       "`model_reasoning_effort`"},
      {"a cleared value the file has", policy_of(false, {{"model_reasoning_effort", nullptr}}),
       "model_reasoning_effort = \"low\"\n", "`model_reasoning_effort`"},
      {"only the roles' own keys", policy_of(false, {{"review_model", "old"}}), "model = \"gpt-5\"\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(settings::replace_codex_runtime_policy(c.before));
    write_file(config_path(), c.file);
    auto saved = save_roles(true, true, false);
    // The save itself succeeds even when the policy is left alone. The refusal reaches the user as
    // a warning and not as an error.
    ASSERT_TRUE(saved) << saved.error();
    if (c.refused_label) {
      ASSERT_TRUE(saved->warning);
      EXPECT_EQ(*saved->warning, "尚未管理 Codex 任务设置。\n开启后会同时应用以下旧值：" + *c.refused_label +
                                     "\n因此未同步审查和记忆模型。\n请到「Codex 设置 → 任务设置」核对。\n开启"
                                     "「管理设置」后，再保存一次。");
      EXPECT_EQ(stored(), c.before);
      EXPECT_EQ(read_file(config_path()), c.file);
      EXPECT_FALSE(saved->runtime_policy.in_sync);
    } else {
      EXPECT_FALSE(saved->warning) << saved->warning.value_or("");
      EXPECT_EQ(stored(), policy_of(true, {{"review_model", "M"}}));
      EXPECT_EQ(toml::parse(read_file(config_path()))["review_model"].value<std::string>(), "M");
    }
  }
}

// A config.toml that cannot be written (Codex has not made one yet) leaves the policy as it was
// before the save, on and off, and says why.
TEST_F(TaskModelsTest, AFailedFileWriteRollsThePolicyBack) {
  struct Case {
    const char* name;
    std::optional<Policy> before;
    bool enabled;
    std::string warning_start;
  };
  // The first two cases differ only in nullopt against an empty policy, and each must come back as
  // it was. The third starts with the roles' values in place, so a failed withdrawal must leave
  // them at "M" and not cleared.
  const Case cases[] = {
      {"applying without a policy", std::nullopt, true, "写入 Codex 设置失败，任务设置未同步。\n"},
      {"applying over an empty one", policy_of(false, {}), true, "写入 Codex 设置失败，任务设置未同步。\n"},
      {"withdrawing", policy_of(true, {{"memories.extract_model", "M"}, {"review_model", "M"}}), false,
       "无法写入 Codex 设置。\n审查和记忆模型尚未撤回。\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(settings::replace_codex_runtime_policy(c.before));
    // Removing a file that is not there is no error, so this also works for the first case, where
    // none was made.
    std::filesystem::remove(config_path());
    auto saved = save_roles(c.enabled, true, true);
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_TRUE(saved->warning);
    EXPECT_TRUE(saved->warning->starts_with(c.warning_start + "Codex 还没有生成配置文件")) << *saved->warning;
    EXPECT_EQ(stored(), c.before);
    EXPECT_FALSE(fs::exists(config_path()));
  }
}

// Turned off, only the values that still hold the roles' models are cleared: one the user
// changed since stays. An enabled policy is written to config.toml; one that is off is not.
TEST_F(TaskModelsTest, WithdrawingClearsOnlyTheRolesOwnValues) {
  write_file(config_path(), "model = \"gpt-5\"\n");
  ASSERT_TRUE(save_roles(true, true, true));
  // Stands for a change by the user between two saves: review_model no longer equals the
  // reviewer's model, while both memory keys still hold "M".
  auto policy = settings::get_codex_runtime_policy();
  policy.values["review_model"] = "chosen-by-hand";
  ASSERT_TRUE(settings::set_codex_runtime_policy(policy));

  // The roles are passed again although the feature goes off, because their model "M" is what the
  // stored values are compared with. "chosen-by-hand" differs and stays; the two memory values
  // match and become null.
  auto withdrawn = save_roles(false, true, true);
  ASSERT_TRUE(withdrawn) << withdrawn.error();
  EXPECT_FALSE(withdrawn->warning) << withdrawn->warning.value_or("");
  EXPECT_EQ(stored(), policy_of(true, {{"memories.consolidation_model", nullptr},
                                       {"memories.extract_model", nullptr},
                                       {"review_model", "chosen-by-hand"}}));
  auto file = toml::parse(read_file(config_path()));
  EXPECT_EQ(file["review_model"].value<std::string>(), "chosen-by-hand");
  // A null in the enabled policy takes the key out of the file, and keys the policy does not hold,
  // such as model, are kept.
  EXPECT_FALSE(file["memories"]["extract_model"]);
  EXPECT_FALSE(file["memories"]["consolidation_model"]);
  EXPECT_EQ(file["model"].value<std::string>(), "gpt-5");

  // The user has since turned the policy off: the values are cleared in the settings alone.
  ASSERT_TRUE(settings::replace_codex_runtime_policy(
      policy_of(false, {{"memories.extract_model", "M"}, {"review_model", "M"}})));
  // The file holds the same "M" as the policy, so a write by mistake would show as a missing
  // review_model.
  const std::string untouched = "model = \"gpt-5\"\nreview_model = \"M\"\n";
  write_file(config_path(), untouched);
  withdrawn = save_roles(false, true, true);
  ASSERT_TRUE(withdrawn) << withdrawn.error();
  EXPECT_FALSE(withdrawn->warning) << withdrawn->warning.value_or("");
  // Only keys that were present turn to null. memories.consolidation_model was not in this policy
  // and is not added.
  EXPECT_EQ(stored(), policy_of(false, {{"memories.extract_model", nullptr}, {"review_model", nullptr}}));
  EXPECT_EQ(read_file(config_path()), untouched);
}

}  // namespace
}  // namespace larkspan::auto_delegation
