#include <gtest/gtest.h>

#include <cstdlib>

#include "codex/cli/codex_cli.hpp"
#include "codex_cli/fake_codex.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::codex_cli {
namespace {

namespace fs = std::filesystem;
using larkspan::testing::ScopedEnv;
using larkspan::testing::TempHome;
using larkspan::testing::write_script;

fs::path fake(const fs::path& dir, std::string_view body) { return write_script(dir / "codex", body); }

/// Candidates that lie outside the test's home (a Codex installed on this machine).
bool machine_has_other_codex(const fs::path& home) {
  for (const auto& c : codex_cli_candidates()) {
    if (!c.string().starts_with(home.string())) return true;
  }
  return false;
}

TEST(DiscoverCodexCli, PicksTheNewestOfSeveralScriptsOnPath) {
  TempHome home;
  const auto a = home.path() / "a", b = home.path() / "b", c = home.path() / "c";
  fake(a, "echo 'codex-cli 990.120.0'");
  fake(b, "echo 'codex-cli 990.128.0'");
  fake(c, "echo 'codex-cli 990.128.0'");
  ScopedEnv path("PATH", a.string() + "::relative/dir:" + b.string() + ":" + c.string());
  const auto outcome = discover_codex_cli(home.path() / ".codex");
  ASSERT_TRUE(outcome.found);
  EXPECT_EQ(outcome.found->path, b / "codex");
  EXPECT_EQ(outcome.found->version, "990.128.0");
  EXPECT_TRUE(outcome.tried.empty());
  EXPECT_EQ(locate_codex_cli(home.path() / ".codex"), outcome.found);
}

TEST(DiscoverCodexCli, ReportsEveryPlaceTriedWhenNoneWorks) {
  TempHome home;
  const auto a = home.path() / "a", b = home.path() / "b", local = home.path() / ".local/bin";
  fake(a, "echo 'codex-cli 1.0.0'; echo 'failed: /u/secret-token/x' >&2; exit 2");
  fake(b, "echo 'not a version'");
  fake(local, "echo hello");
  ScopedEnv path("PATH", a.string() + ":" + b.string());
  if (machine_has_other_codex(home.path())) GTEST_SKIP() << "a Codex CLI is installed on this machine";
  const auto outcome = discover_codex_cli(home.path() / ".codex");
  ASSERT_FALSE(outcome.found);
  const std::vector<TriedLocation> expected = {
      {a / "codex", "failed: /u/lkdev_rtk_<redacted>/x"},
      {b / "codex", "no valid version in the output"},
      {local / "codex", "no valid version in the output"},
  };
  EXPECT_EQ(outcome.tried, expected);
  EXPECT_EQ(codex_cli_missing_message(outcome.tried, "en"),
            "The Codex command line tool was found, but its version could not be read.\n"
            "Locations tried and the reason for each:\n- " +
                (a / "codex").string() + ": failed: /u/lkdev_rtk_<redacted>/x\n- " + (b / "codex").string() +
                ": no valid version in the output\n- " + (local / "codex").string() +
                ": no valid version in the output");
}

TEST(DiscoverCodexCli, NothingFoundGivesAnEmptyList) {
  TempHome home;
  ScopedEnv path("PATH", (home.path() / "empty").string());
  if (machine_has_other_codex(home.path())) GTEST_SKIP() << "a Codex CLI is installed on this machine";
  const auto outcome = discover_codex_cli(home.path() / ".codex");
  EXPECT_FALSE(outcome.found);
  EXPECT_TRUE(outcome.tried.empty());
}

TEST(CodexCliCandidates, FiltersFoldersDanglingLinksAndDuplicates) {
  TempHome home;
  const auto real = home.path() / "real", link = home.path() / "link", dir = home.path() / "dir",
             dangling = home.path() / "dangling";
  fake(real, "echo 'codex-cli 1.0.0'");
  fs::create_directories(link);
  fs::create_symlink(real / "codex", link / "codex");
  fs::create_directories(dir / "codex");
  fs::create_directories(dangling);
  fs::create_symlink(home.path() / "nowhere", dangling / "codex");
  ScopedEnv path("PATH", link.string() + ":" + dir.string() + ":" + dangling.string() + ":" + real.string());
  auto candidates = codex_cli_candidates();
  std::erase_if(candidates, [&](const fs::path& p) { return !p.string().starts_with(home.path().string()); });
  EXPECT_EQ(candidates, std::vector<fs::path>{link / "codex"});
}

TEST(CodexCliCandidates, NvmVersionsGreatestNameFirstAndAtMostSixteen) {
  TempHome home;
  for (const auto* v : {"v18.0.0", "v20.1.0", "v9.0.0"})
    fake(home.path() / ".nvm/versions/node" / v / "bin", "true");
  std::string path_value;
  for (int i = 0; i < 20; ++i) {
    const auto dir = home.path() / fmt::format("p{}", i);
    fake(dir, "true");
    if (i > 0) path_value += ':';
    path_value += dir.string();
  }
  {
    ScopedEnv path("PATH", home.path().string() + "/none");
    auto candidates = codex_cli_candidates();
    std::erase_if(candidates,
                  [&](const fs::path& p) { return !p.string().starts_with(home.path().string()); });
    const auto nvm = home.path() / ".nvm/versions/node";
    EXPECT_EQ(candidates, (std::vector<fs::path>{nvm / "v9.0.0/bin/codex", nvm / "v20.1.0/bin/codex",
                                                 nvm / "v18.0.0/bin/codex"}));
  }
  ScopedEnv path("PATH", path_value);
  const auto candidates = codex_cli_candidates();
  ASSERT_EQ(candidates.size(), 16u);
  EXPECT_EQ(candidates.front(), home.path() / "p0/codex");
}

TEST(DiscoverCodexCli, HangingCandidateTimesOutAndTheNextIsTried) {
  TempHome home;
  const auto slow = home.path() / "slow", good = home.path() / "good";
  fake(slow, "/bin/sleep 30");
  fake(good, "echo 'codex-cli 990.1.0'");
  ScopedEnv path("PATH", slow.string() + ":" + good.string());
  const auto probed = probe_codex_candidates({slow / "codex", good / "codex"}, home.path() / ".codex");
  ASSERT_EQ(probed.tried.size(), 1u);
  EXPECT_EQ(probed.tried[0].path, slow / "codex");
  EXPECT_EQ(probed.tried[0].reason, "timeout");
  ASSERT_EQ(probed.found.size(), 1u);
  EXPECT_EQ(probed.found[0].second, "990.1.0");
}

}  // namespace
}  // namespace larkspan::codex_cli
