// Clean-up deletion of a session through the real Codex command-line tool: the tool is
// found on PATH, run with "delete --force <id>" in the Codex home, and the rollout file
// is gone afterwards. Skipped when the pinned tool is not installed in the build tree.
#include "sessions/cleanup_fixture.hpp"
#include "support/codex_cli.hpp"

namespace larkspan::sessions::cleanup::testing {
namespace {

class CleanupWithCodex : public CleanupHome {};

TEST_F(CleanupWithCodex, TheRealCodexDeletesAnOldSession) {
  const auto codex_tool = larkspan::testing::codex_cli_path();
  if (!codex_tool) GTEST_SKIP() << "the Codex CLI is not installed (scripts/install-codex-cli.sh)";
  larkspan::testing::ScopedEnv path("PATH", codex_tool->parent_path().string() + ":/usr/bin:/bin");
  const std::string id(kThreadA);
  const auto file =
      rollout("sessions/2025/01/15", "2025-01-15T10-00-00", kThreadA,
              R"({"timestamp":"2025-01-15T10:00:00.000Z","type":"session_meta","payload":{"id":")" + id +
                  R"(","timestamp":"2025-01-15T10:00:00.000Z","cwd":"/tmp","originator":"codex_cli_rs",)"
                  R"("cli_version":"0.177.3","instructions":null}})"
                  "\n");
  const auto plan = scan();
  ASSERT_FALSE(plan.at("codexBinary").is_null());
  auto outcome = call("codex_clean_delete", json::object{{"items", ids({"codexSessions:" + id})}});
  ASSERT_TRUE(outcome.ok) << outcome.error_text();
  EXPECT_EQ(json::serialize(outcome.value.as_object().at("failures")), "[]");
  EXPECT_EQ(outcome.value.as_object().at("processed"), json::value(1));
  EXPECT_FALSE(fs::exists(file));

  // Asked again, the session is no longer in the plan.
  outcome = call("codex_clean_delete", json::object{{"items", ids({"codexSessions:" + id})}});
  ASSERT_TRUE(outcome.ok);
  EXPECT_EQ(
      json::serialize(outcome.value.as_object().at("failures")),
      R"([{"id":"codexSessions:)" + id + R"(","label":"codexSessions:)" + id + R"(","reason":"notFound"}])");
}

}  // namespace
}  // namespace larkspan::sessions::cleanup::testing
