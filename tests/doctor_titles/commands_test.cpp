// The title commands' argument checks and the generation permit, without a Codex tool.
#include "doctor/titles/commands.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "commands/command_table.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::doctor::titles {
namespace {

// Calls the title commands by name with JSON payloads, in an environment where no Codex tool can
// be found: PATH holds only a folder of the temporary home, and CODEX_HOME and LOCALAPPDATA are
// unset. A well-formed call therefore ends in the runtime error, and a malformed one has to be
// refused earlier with an "invalid args" text. The tests tell the two apart by how the error
// begins.
class TitleCommands : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test calls into a table without its
  // commands.
  void SetUp() override { ASSERT_TRUE(register_title_commands(table)); }
  commands::CommandOutcome call(std::string_view name, std::string_view payload) {
    return commands::invoke_and_wait(table, name, boost::json::parse(payload));
  }
  // Has to stay above path_env, whose initializer reads home.path(): members are built in the
  // order of their declaration.
  larkspan::testing::TempHome home;
  larkspan::testing::ScopedEnv codex_home_env{"CODEX_HOME", std::nullopt};
  larkspan::testing::ScopedEnv path_env{"PATH", (home.path() / "bin").string()};
  larkspan::testing::ScopedEnv local_env{"LOCALAPPDATA", std::nullopt};
  commands::CommandTable table;
};

TEST_F(TitleCommands, MalformedArgumentsFailBeforeAnyWork) {
  const std::string source = R"("source":{"id":"a","title":"T","updatedAt":1})";
  struct Case {
    std::string payload;
    std::string mentions;
  };
  // Each payload has one flaw: a fractional updatedAt, a missing title, a format in the wrong
  // case, a format that is a number, and no language. The second string has to appear in the
  // error.
  const std::vector<Case> cases = {
      {R"({"projectId":"p","source":{"id":"a","title":"T","updatedAt":1.5},"format":"concise","language":"en"})",
       "source"},
      {R"({"projectId":"p","source":{"id":"a","updatedAt":1},"format":"concise","language":"en"})", "source"},
      {R"({"projectId":"p",)" + source + R"(,"format":"Concise","language":"en"})",
       "unknown variant `Concise`"},
      {R"({"projectId":"p",)" + source + R"(,"format":3,"language":"en"})", "format"},
      {R"({"projectId":"p",)" + source + R"(,"format":"concise"})", "language"},
  };
  for (const auto& c : cases) {
    auto outcome = call("doctor_title_generate", c.payload);
    ASSERT_FALSE(outcome.ok) << c.payload;
    EXPECT_NE(outcome.error_text().find(c.mentions), std::string::npos) << outcome.error_text();
    EXPECT_TRUE(outcome.error_text().starts_with("invalid args `")) << outcome.error_text();
  }
  auto apply = call("doctor_title_apply", R"({"projectId":"p",)" + source + "}");
  ASSERT_FALSE(apply.ok);
  EXPECT_NE(apply.error_text().find("title"), std::string::npos) << apply.error_text();
}

TEST_F(TitleCommands, AFailedStartGivesThePermitBack) {
  const std::string payload =
      R"({"projectId":"p","source":{"id":"a","title":"T","updatedAt":1},"format":"concise","language":"en","model":null})";
  // The second round is the real test: a permit still held from the first failed start would give
  // a different error than the runtime one.
  for (int round = 0; round < 2; ++round) {
    auto outcome = call("doctor_title_generate", payload);
    ASSERT_FALSE(outcome.ok);
    EXPECT_TRUE(outcome.error_text().starts_with("doctor.titles.errors.runtime\n")) << outcome.error_text();
  }
  // One payload serves three commands. Only apply needs the title, and the fields a command does
  // not use do not turn into argument errors.
  for (const char* name : {"doctor_title_projects", "doctor_title_threads", "doctor_title_apply"}) {
    auto outcome =
        call(name, R"({"projectId":"p","source":{"id":"a","title":"T","updatedAt":1},"title":"X"})");
    ASSERT_FALSE(outcome.ok) << name;
    EXPECT_TRUE(outcome.error_text().starts_with("doctor.titles.errors.runtime")) << outcome.error_text();
  }
}

}  // namespace
}  // namespace larkspan::doctor::titles
