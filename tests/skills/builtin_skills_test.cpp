#include "skills/builtin_skills.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <stdexcept>

#include "base/support/version.hpp"
#include "commands/command_table.hpp"
#include "settings/accessors.hpp"
#include "skills/builtin_commands.hpp"
#include "skills/feature.hpp"
#include "support/run_on_runtime.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::skills::builtin {
namespace {

namespace fs = std::filesystem;

class BuiltinSkillsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context.table = &table;
    ASSERT_TRUE(feature().register_commands(table, context));
  }
  commands::CommandOutcome save(std::string_view settings_json) {
    return commands::invoke_and_wait(table, "builtin_skills_save_model_race",
                                     commands::Payload(boost::json::parse(std::string(R"({"settings":)") +
                                                                          std::string(settings_json) + "}")));
  }
  fs::path codex() const { return home.path() / "codex"; }

  testing::TempHome home;
  testing::ScopedEnv codex_home{"CODEX_HOME", (home.path() / "codex").string()};
  commands::CommandTable table;
  commands::FeatureContext context;
};

TEST_F(BuiltinSkillsTest, ForeignSkillFileStopsTheSave) {
  testing::write_file(codex() / "skills" / "model-race" / "SKILL.md", "my own skill\n");
  auto outcome = save(R"({"installed":true,"autoEnabled":true,"models":["a"]})");
  ASSERT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.error_text(),
            "写入 skill 文件失败，设置未保存。\n已有其他来源的 Skill，无法覆盖。\n请先手动移走文件：" +
                (codex() / "skills" / "model-race" / "SKILL.md").string());
  EXPECT_EQ(testing::read_file(codex() / "skills" / "model-race" / "SKILL.md"), "my own skill\n");
  EXPECT_FALSE(fs::exists(codex() / "AGENTS.md"));
  EXPECT_FALSE(settings::get_builtin_skills().model_race.installed);
  // Uninstalling leaves the foreign file alone.
  EXPECT_TRUE(save(R"({"installed":false})").ok);
  EXPECT_TRUE(fs::exists(codex() / "skills" / "model-race" / "SKILL.md"));
}

TEST_F(BuiltinSkillsTest, WritesTheManagedSkillAndOneBlock) {
  testing::write_file(codex() / "AGENTS.md", "# My rules\n\nBe kind.\n\n\n");
  auto outcome = save(
      R"({"installed":true,"autoEnabled":true,"models":[" gpt-5 ","bad model","","gpt-5","claude/opus-4"]})");
  ASSERT_TRUE(outcome.ok) << outcome.error_text();
  const std::string skill = testing::read_file(codex() / "skills" / "model-race" / "SKILL.md");
  EXPECT_TRUE(skill.starts_with("---\nname: model-race\n"));
  EXPECT_NE(skill.find("<!-- larkspan:model-race managed v" + std::string(version::current()) + " -->"),
            std::string::npos);
  EXPECT_NE(skill.find("- Default MODELS when the user names none: `gpt-5`, `claude/opus-4`."),
            std::string::npos);
  const std::string agents = testing::read_file(codex() / "AGENTS.md");
  EXPECT_TRUE(agents.starts_with("# My rules\n\nBe kind.\n\n<!-- larkspan:model-race:begin -->\n"));
  EXPECT_TRUE(agents.ends_with("<!-- larkspan:model-race:end -->\n"));
  EXPECT_EQ(settings::get_builtin_skills().model_race.models,
            (std::vector<std::string>{"gpt-5", "claude/opus-4"}));
  auto status = outcome.value.as_object();
  // The answer's settings are the model-race settings as stored, not wrapped.
  EXPECT_EQ(status.at("settings").at("models"), boost::json::parse(R"(["gpt-5","claude/opus-4"])"));
  EXPECT_TRUE(status.at("settings").at("installed").as_bool());
  EXPECT_TRUE(status.at("fileManaged").as_bool());
  EXPECT_FALSE(status.at("fileOutdated").as_bool());
  EXPECT_TRUE(status.at("agentsInjected").as_bool());

  // The same save again changes nothing; switching automatic use off removes the block only.
  ASSERT_TRUE(save(R"({"installed":true,"autoEnabled":true,"models":["gpt-5","claude/opus-4"]})").ok);
  EXPECT_EQ(testing::read_file(codex() / "AGENTS.md"), agents);
  ASSERT_TRUE(save(R"({"installed":true,"autoEnabled":false,"models":[]})").ok);
  EXPECT_EQ(testing::read_file(codex() / "AGENTS.md"), "# My rules\n\nBe kind.\n");
  EXPECT_NE(testing::read_file(codex() / "skills" / "model-race" / "SKILL.md").find(std::string(kNoModels)),
            std::string::npos);

  // Uninstall removes the managed file and its empty folder; autoEnabled is forced off.
  ASSERT_TRUE(save(R"({"installed":false,"autoEnabled":true})").ok);
  EXPECT_FALSE(fs::exists(codex() / "skills" / "model-race"));
  EXPECT_FALSE(settings::get_builtin_skills().model_race.auto_enabled);
}

TEST_F(BuiltinSkillsTest, BrokenMarkersStopAnAddAndAreLeftOnRemove) {
  const std::string broken = "text\n<!-- larkspan:model-race:begin -->\n<!-- larkspan:model-race:begin -->\n";
  testing::write_file(codex() / "AGENTS.md", broken);
  auto outcome = save(R"({"installed":true,"autoEnabled":true})");
  ASSERT_FALSE(outcome.ok);
  EXPECT_NE(
      outcome.error_text().find("托管标记不匹配（缺失、重复或顺序错误），请手动修复或删除这些标记后再试"),
      std::string::npos);
  EXPECT_FALSE(fs::exists(codex() / "skills" / "model-race" / "SKILL.md"));
  EXPECT_TRUE(save(R"({"installed":true,"autoEnabled":false})").ok);
  EXPECT_EQ(testing::read_file(codex() / "AGENTS.md"), broken);
  // No AGENTS.md is created just to hold nothing.
  fs::remove(codex() / "AGENTS.md");
  EXPECT_TRUE(save(R"({"installed":true,"autoEnabled":false})").ok);
  EXPECT_FALSE(fs::exists(codex() / "AGENTS.md"));
}

// A job that fails itself (it throws) answers the job's own text, a line feed and the failure.
TEST(BuiltinSkillsJobs, AFailedJobAnswersItsText) {
  const struct {
    std::string_view failed;
    std::string text;
  } cases[] = {
      {kStatusJobFailed, "读取内置 skills 状态失败。\nno room left"},
      {kSaveJobFailed, "内置 skills 任务执行失败。\nno room left"},
  };
  for (const auto& c : cases) {
    auto failing = run_builtin_job(c.failed, []() -> int { throw std::runtime_error("no room left"); });
    const auto outcome = testing::run_on_runtime(std::move(failing));
    ASSERT_FALSE(outcome) << c.text;
    EXPECT_EQ(outcome.error(), c.text);
  }
  auto working = run_builtin_job(kStatusJobFailed, [] { return 7; });
  EXPECT_EQ(testing::run_on_runtime(std::move(working)), 7);
}

}  // namespace
}  // namespace larkspan::skills::builtin
