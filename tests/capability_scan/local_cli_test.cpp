/*
 * Checks how command-line agents are found, asked for their version, run for a quota check and
 * stopped. The first tests cover the pure text steps: picking out a version, the last JSON line
 * and the quota outcome. The search tests lay out files in a temporary home and set PATH.
 * FakeAgents puts shell scripts there and runs the whole scan over them, and the last two tests
 * check that stopping a run also ends the processes it started.
 */
#include "capability_scan/local_cli.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "codex/cli/run_command.hpp"
#include "platform/local_cli_binaries.hpp"
#include "support/binary_child.hpp"
#include "support/exit_once_written.hpp"
#include "support/run_on_runtime.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::capability_scan::local_cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The file has to be executable for its owner, or starting it would fail before the script's body
// matters.
void write_script(const fs::path& path, const std::string& body) {
  testing::write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
}

TEST(LocalCliOutput, VersionIsTheFirstDottedNumber) {
  // A leading "v", brackets and a trailing comma are dropped, while a plus sign and a suffix such
  // as "-beta" stay. There must be a digit on both sides of the dot, so "10", "1." and "x.1 1.x"
  // give nothing.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"codex-cli 0.40.0", "0.40.0"},
      {"v1.2", "1.2"},
      {"Kimi v2.0.1, build 7", "2.0.1"},
      {"agent (2.0.1)", "2.0.1"},
      {"+3.4-beta", "+3.4-beta"},
      {"10", std::nullopt},
      {"1.", std::nullopt},
      {"x.1 1.x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(version_from_output(text), expected) << text;
  // The input is 62 characters long and is cut to 40.
  EXPECT_EQ(version_from_output("1." + std::string(60, '9'))->size(), 40u);
}

TEST(LocalCliOutput, LastJsonLineSkipsTextAndPartialLines) {
  // The last line that is valid JSON as a whole wins. Any JSON value counts, not just an object:
  // in the fourth check the object has text after it, so the search falls back to the bare 42.
  EXPECT_EQ(last_json_line("{\"a\":1}\n{\"b\":2}\n"), boost::json::value({{"b", 2}}));
  EXPECT_EQ(last_json_line("{\"a\":1}\nplain text\n"), boost::json::value({{"a", 1}}));
  EXPECT_EQ(last_json_line("{\"a\":1}\r\n{\"b\":2}\r\n"), last_json_line("{\"a\":1}\n{\"b\":2}\n"));
  EXPECT_EQ(last_json_line("42\n{\"a\":1} trailing\n"), boost::json::value(42));
  EXPECT_EQ(last_json_line("\"quoted\""), boost::json::value("quoted"));
  EXPECT_FALSE(last_json_line(""));
}

TEST(LocalCliOutput, QuotaClassification) {
  struct Case {
    const char* out;
    const char* err;
    bool success;
    QuotaOutcome outcome;
    std::optional<std::string> detail;
  };
  // A plain answer must be OK as a word of its own, so "BOOK" is an error, and "ok" does not count
  // when the run failed. A JSON line that reports a failure outweighs an OK before or after it.
  // The detail is the trimmed line that decided the outcome, or nothing if the output is blank.
  const Case cases[] = {
      {"OK.\n", "", true, QuotaOutcome::Available, std::nullopt},
      {"BOOK\n", "", true, QuotaOutcome::Error, "BOOK"},
      {"ok\n", "", false, QuotaOutcome::Error, "ok"},
      {"OK\n{\"is_error\":true,\"result\":\"You hit the usage limit\"}\n", "", true, QuotaOutcome::Exhausted,
       "{\"is_error\":true,\"result\":\"You hit the usage limit\"}"},
      {"{\"status\":\"failed\"}\nok\n", "", true, QuotaOutcome::Error, "{\"status\":\"failed\"}"},
      {"{\"status\":\"success\",\"text\":\"OK\"}\n", "", true, QuotaOutcome::Available, std::nullopt},
      {"", "  Too Many Requests, retry later  \n", false, QuotaOutcome::Exhausted,
       "Too Many Requests, retry later"},
      {"", "Please log in first\n", false, QuotaOutcome::SignedOut, "Please log in first"},
      {"HTTP 401 from server\n", "", false, QuotaOutcome::SignedOut, "HTTP 401 from server"},
      {"\n  \n", "\n", false, QuotaOutcome::Error, std::nullopt},
      {"", "  boom  \nmore\n", false, QuotaOutcome::Error, "boom"},
  };
  for (const auto& c : cases) {
    const auto [outcome, detail] = classify_quota_output(RunOutput{c.out, c.err, c.success});
    EXPECT_EQ(outcome, c.outcome) << c.out << "|" << c.err;
    EXPECT_EQ(detail, c.detail) << c.out << "|" << c.err;
  }
  // "quota " and 300 letters make 306 characters, of which the detail keeps 240.
  const auto [outcome, detail] =
      classify_quota_output(RunOutput{"", "quota " + std::string(300, 'x'), false});
  EXPECT_EQ(outcome, QuotaOutcome::Exhausted);
  EXPECT_EQ(detail->size(), 240u);
}

class LocalCliSearch : public ::testing::Test {
 protected:
  testing::TempHome home;
  fs::path bin = home.path() / "bin";
  testing::ScopedEnv no_appdata{"APPDATA", std::nullopt};
};

TEST_F(LocalCliSearch, ExeBeatsCmdAndRelativePathEntriesAreSkipped) {
  testing::write_file(bin / "agy.cmd", "");
  testing::write_file(bin / "agy.exe", "");
  // A relative entry stands for the current folder: never searched.
  const auto cwd = fs::current_path();
  // The folder is changed so that "rel" really leads to the planted file. Without this the file
  // would be missed even by a search that did follow relative entries.
  fs::current_path(home.path());
  testing::write_file(home.path() / "rel" / "gemini", "");
  // The list has three entries: a relative one, an empty one, which shells read as the current
  // folder, and the absolute bin.
  testing::ScopedEnv path("PATH", "rel::" + bin.string());
  const auto* agy = platform::local_cli::catalog_entry("agy");
  ASSERT_NE(agy, nullptr);
  EXPECT_EQ(platform::local_cli::locate_cli_binary(home.path(), *agy), bin / "agy.exe");
  EXPECT_EQ(
      platform::local_cli::locate_cli_binary(home.path(), *platform::local_cli::catalog_entry("gemini")),
      std::nullopt);
  // The .cmd file is still listed, after the .exe; locate_cli_binary gives just the first choice.
  EXPECT_EQ(platform::local_cli::find_cli_binary("agy"),
            (std::vector<fs::path>{bin / "agy.exe", bin / "agy.cmd"}));
  EXPECT_TRUE(platform::local_cli::find_cli_binary("no-such-agent").empty());
  // The working folder belongs to the whole process, so it is put back before the temporary home
  // is removed.
  fs::current_path(cwd);
}

TEST_F(LocalCliSearch, HomeFoldersAndNewestNvmFirst) {
  // Nothing is planted in bin, so both agents have to come from their folders under the home.
  testing::ScopedEnv path("PATH", bin.string());
  testing::write_file(home.path() / ".kimi-code/bin/kimi", "");
  testing::write_file(home.path() / ".nvm/versions/node/v18.0.0/bin/qwen", "");
  testing::write_file(home.path() / ".nvm/versions/node/v20.1.0/bin/qwen", "");
  EXPECT_EQ(platform::local_cli::locate_cli_binary(home.path(), *platform::local_cli::catalog_entry("kimi")),
            home.path() / ".kimi-code/bin/kimi");
  EXPECT_EQ(platform::local_cli::locate_cli_binary(home.path(), *platform::local_cli::catalog_entry("qwen")),
            home.path() / ".nvm/versions/node/v20.1.0/bin/qwen");
  ASSERT_EQ(platform::local_cli::catalog().size(), 18u);
  // The scans report agents in catalogue order, so moving an entry changes the order of results as
  // well.
  EXPECT_EQ(platform::local_cli::catalog().front().id, "agy");
  EXPECT_EQ(platform::local_cli::catalog().back().id, "cline");
}

/// Fake agents on PATH: each logs its working folder and NO_COLOR, then answers.
class FakeAgents : public LocalCliSearch {
 protected:
  void SetUp() override {
    log = home.path() / "runs.log";
    // Appends one line of three words for each run: the script's name, its working folder and
    // NO_COLOR. The version branch exits before it, so the log holds quota runs and no version
    // queries.
    const auto note = "echo \"$(basename \"$0\") $PWD $NO_COLOR\" >> '" + log.string() + "'\n";
    const auto version = "if [ \"$1\" = --version ]; then echo \"$(basename \"$0\") v1.4.2\"; exit 0; fi\n";
    write_script(bin / "claude", version + note + "echo 'OK.'\n");
    write_script(bin / "gemini", version + note + "echo 'Please log in first' >&2; exit 1\n");
    write_script(bin / "kimi",
                 version + note +
                     "echo '{\"type\":\"error\",\"is_error\":true,\"message\":\"usage limit reached\"}'\n");
    // This script has no logging line, as the agent has no quota check and is asked for its
    // version alone.
    write_script(bin / "opencode", "echo 'opencode 0.9.1'\n");
    // exec replaces the shell with sleep, so the process that hangs is the one that was started.
    write_script(bin / "qwen", version + note + "exec sleep 30\n");
  }
  std::string runs() { return testing::read_file(log); }
  fs::path log;
  // The system folders follow bin because the scripts themselves call basename and sleep.
  testing::ScopedEnv path{"PATH", bin.string() + ":/usr/bin:/bin"};
};

TEST_F(FakeAgents, FoundInCatalogueOrderWithVersions) {
  auto [status, facts] = testing::run_on_runtime(scan_found_clis());
  EXPECT_EQ(status, CheckStatus::Ok);
  std::vector<std::string> ids;
  for (const auto& found : facts.found) ids.push_back(found.id);
  // The order is the catalogue's and not alphabetical; the indexes used below rely on it.
  ASSERT_EQ(ids, (std::vector<std::string>{"kimi", "claude", "gemini", "opencode", "qwen"}));
  EXPECT_EQ(facts.found[1].label, "Claude Code");
  EXPECT_EQ(facts.found[1].path, (bin / "claude").string());
  EXPECT_EQ(facts.found[1].version, "1.4.2");
  EXPECT_TRUE(facts.found[1].quota_check);
  EXPECT_EQ(facts.found[3].version, "0.9.1");
  EXPECT_FALSE(facts.found[3].quota_check);
}

TEST_F(FakeAgents, QuotaRunsClassifyEachAgentInAFreshFolderAndKillAHang) {
  const auto started = std::chrono::steady_clock::now();
  // The 3 s deadline covers the whole list. Four agents finish at once or are not run, and the
  // last sleeps for 30 s, so finishing in under 10 s shows that it was cut off.
  auto [status, facts] = testing::run_on_runtime(scan_local_clis(started + 3s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(status, CheckStatus::Warn);
  ASSERT_EQ(facts.results.size(), 5u);
  const std::pair<const char*, QuotaOutcome> expected[] = {{"kimi", QuotaOutcome::Exhausted},
                                                           {"claude", QuotaOutcome::Available},
                                                           {"gemini", QuotaOutcome::SignedOut},
                                                           {"opencode", QuotaOutcome::Unsupported},
                                                           {"qwen", QuotaOutcome::Timeout}};
  for (std::size_t i = 0; i < facts.results.size(); ++i) {
    EXPECT_EQ(facts.results[i].id, expected[i].first);
    EXPECT_EQ(facts.results[i].outcome, expected[i].second) << expected[i].first;
  }
  EXPECT_EQ(facts.results[0].detail,
            "{\"type\":\"error\",\"is_error\":true,\"message\":\"usage limit reached\"}");
  EXPECT_EQ(facts.results[2].detail, "Please log in first");
  // The agent without a quota check is listed as unsupported but not started, so no time is
  // counted for it.
  EXPECT_EQ(facts.results[3].elapsed_ms, 0u);
  EXPECT_FALSE(facts.results[4].detail);
  EXPECT_GE(facts.results[4].elapsed_ms, 1000u);
  // Every run in the same fresh ".tmp" + 6 folder, with NO_COLOR=1; the folder is gone after.
  std::istringstream lines(runs());
  std::string name, dir, no_color;
  std::set<std::string> dirs;
  int count = 0;
  // Reads three words at a time, which works as long as the temporary folder's path has no spaces.
  while (lines >> name >> dir >> no_color) {
    ++count;
    dirs.insert(dir);
    EXPECT_EQ(no_color, "1");
    EXPECT_EQ(fs::path(dir).parent_path(), fs::temp_directory_path());
    EXPECT_TRUE(fs::path(dir).filename().string().starts_with(".tmp"));
    EXPECT_EQ(fs::path(dir).filename().string().size(), 10u);
  }
  // Four of the five agents ran. The set then has one entry, since they all shared one folder.
  EXPECT_EQ(count, 4);
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_FALSE(fs::exists(*dirs.begin()));
}

// The program's exit while an agent of the quota check runs ends that run and the list with
// it: no later agent is started, so the check holds the cut agent's result alone.
TEST_F(FakeAgents, TheProgramsExitEndsTheQuotaListAtTheAgentItCuts) {
  const auto waiting = home.path() / "kimi.pid";
  // Writes its process id and then turns into the sleeper. The file's appearance is the signal
  // that the agent is running, so the exit comes in the middle of a run and not before it.
  write_script(bin / "kimi", "echo $$ > '" + waiting.string() + "'; exec sleep 600\n");
  testing::ExitOnceWritten exiting(waiting);
  auto [status, facts] = testing::run_on_runtime(scan_local_clis(std::chrono::steady_clock::now() + 90s));
  // Joined before the checks, because a failed ASSERT leaves the test at once.
  exiting.join();
  ASSERT_EQ(facts.results.size(), 1u) << "no agent after the cut one ran";
  EXPECT_EQ(facts.results[0].id, "kimi");
  EXPECT_EQ(facts.results[0].detail, codex_cli::kExitingText);
  // The replaced script does not log, so an empty log means that none of the agents after it was
  // started.
  EXPECT_EQ(runs(), "");
}

TEST_F(LocalCliSearch, NoAgentsGiveAnEmptyListAndASkippedQuotaCheck) {
  // An empty search is a valid answer for the list, hence Ok, but leaves the quota check nothing
  // to judge, hence Skipped.
  testing::ScopedEnv path("PATH", bin.string());
  auto [found_status, found] = testing::run_on_runtime(scan_found_clis());
  EXPECT_EQ(found_status, CheckStatus::Ok);
  EXPECT_TRUE(found.found.empty());
  auto [quota_status, quota] =
      testing::run_on_runtime(scan_local_clis(std::chrono::steady_clock::now() + 5s));
  EXPECT_EQ(quota_status, CheckStatus::Skipped);
  EXPECT_TRUE(quota.results.empty());
}

TEST(LocalCliRun, AHangIsKilledWithItsGroup) {
  testing::TempHome home;
  const auto script = home.path() / "hang";
  const auto pid_file = home.path() / "child.pid";
  // The shell starts a child in the background, notes its id and waits. Killing the shell alone
  // would leave that child running, so its id is what the test follows.
  write_script(script, "sleep 30 & echo $! > '" + pid_file.string() + "'; wait\n");
  const auto started = std::chrono::steady_clock::now();
  auto run = run_cli(script, {}, home.path(), 500ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "timeout");
  const auto grandchild = std::stoi(testing::read_file(pid_file));
  // Gives the system a moment to finish ending the child after the kill.
  std::this_thread::sleep_for(100ms);
  const auto status = testing::read_file("/proc/" + std::to_string(grandchild) + "/status");
  // An empty text means the process is gone. State Z means it has ended but its parent has not
  // collected it yet, which also counts as killed.
  EXPECT_TRUE(status.empty() || status.find("State:\tZ") != std::string::npos) << status;
  // A program that cannot be started must fail with its own text, so that callers do not take it
  // for a hang.
  auto missing = run_cli(home.path() / "absent", {}, home.path(), 500ms);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error(), "timeout");
}

TEST(LocalCliRun, TheProgramsExitEndsARunWithItsGroup) {
  testing::TempHome home;
  const auto script = home.path() / "hang";
  const auto pid_file = home.path() / "child.pid";
  write_script(script, "sleep 600 & echo $! > '" + pid_file.string() + "'; wait\n");
  // Waits for the child's id to be written, so the exit arrives when both the shell and its child
  // exist.
  testing::ExitOnceWritten exiting(pid_file);
  const auto started = std::chrono::steady_clock::now();
  auto run = run_cli(script, {}, home.path(), 90s);
  const auto took = std::chrono::steady_clock::now() - started;
  exiting.join();
  EXPECT_LT(took, 60s) << "well inside the run's own 90 s";
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), codex_cli::kExitingText);
  const auto grandchild = std::stoi(testing::read_file(pid_file));
  // Polls, because the child may take a little longer to disappear than the run takes to return.
  EXPECT_TRUE(testing::wait_until([&] {
    const auto status = testing::read_file("/proc/" + std::to_string(grandchild) + "/status");
    return status.empty() || status.find("State:\tZ") != std::string::npos;
  }));
}

}  // namespace
}  // namespace larkspan::capability_scan::local_cli
