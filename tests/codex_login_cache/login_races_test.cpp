// The managed install against other writers and against a crash: a login that
// Codex writes while an install runs always survives, and a process killed at any
// moment of an install leaves a folder that recovery turns back into one whole login.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "codex/login_cache/managed_install.hpp"
#include "login_fixtures.hpp"
#include "support/temp_home.hpp"

namespace larkspan::codex_login_cache {
namespace {

namespace fs = std::filesystem;
using larkspan::testing::read_file;
using larkspan::testing::write_file;
using namespace std::chrono_literals;

class LoginRaces : public ::testing::Test {
 protected:
  larkspan::testing::TempHome home;
  fs::path codex = home.path() / ".codex";
  fs::path auth = codex / "auth.json";
  fs::path receipt = home.data_dir() / "codex-auth-receipt.json";
  UtcTime now = utc_now();

  std::string managed_login(int n) const {
    return build_managed_auth_json(fixtures::token(now.time_since_epoch().count() + 7200 + n), "acct-1",
                                   "2026-12-01T00:00:00Z", now)
        .value();
  }
  std::size_t count_starting(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(codex))
      n += entry.path().filename().string().starts_with(prefix);
    return n;
  }
};

/// Writes the file as Codex does: a new file renamed over the old one.
void codex_writes(const fs::path& auth, const std::string& content) {
  const fs::path temporary = auth.parent_path() / "codex-write.tmp";
  write_file(temporary, content);
  fs::rename(temporary, auth);
}

TEST_F(LoginRaces, ALoginCodexWritesDuringTheInstallIsNeverLost) {
  const std::string users = fixtures::own_login(fixtures::token(1));
  const std::string access = fixtures::token(now.time_since_epoch().count() + 7200);
  std::mt19937 random(7);
  int installed = 0;
  for (int round = 0; round < 60; ++round) {
    write_file(auth, managed_login(round));  // an earlier managed login: replaced without a backup
    const auto snapshots = read_snapshots(auth, receipt).value();
    const auto delay = std::chrono::microseconds(random() % 400);
    std::thread writer([&] {
      std::this_thread::sleep_for(delay);
      codex_writes(auth, users);
    });
    auto result = install_managed_login(snapshots, access, "acct-1", "2026-12-01T00:00:00Z", now);
    writer.join();
    ASSERT_TRUE(result) << result.error().display();
    installed += *result ? 1 : 0;
    // Whether the write came before the claim, between claim and install, or after
    // the install, the user's login is what Codex finds.
    EXPECT_EQ(read_file(auth), users) << "round " << round;
    EXPECT_EQ(count_starting(".lk-dev-auth-claimed-"), 0u) << "round " << round;
    EXPECT_EQ(count_starting(".tmp"), 0u) << "round " << round;
  }
  RecordProperty("installed_before_the_write", installed);
}

TEST_F(LoginRaces, AKillDuringAnInstallLeavesOneWholeLoginAfterRecovery) {
  const std::string first = managed_login(0);
  const std::string second = managed_login(1);
  const std::string first_token = fixtures::token(now.time_since_epoch().count() + 7200);
  const std::string second_token = fixtures::token(now.time_since_epoch().count() + 7201);
  write_file(auth, first);
  std::mt19937 random(11);
  for (int round = 0; round < 25; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Installs the two logins in turn until killed.
      for (int i = 0;; ++i) {
        auto snapshots = read_snapshots(auth, receipt);
        if (!snapshots) ::_exit(2);
        const std::string& token = i % 2 == 0 ? second_token : first_token;
        if (!install_managed_login(*snapshots, token, "acct-1", "2026-12-01T00:00:00Z", now)) ::_exit(3);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 5000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the installer stopped by itself with " << WEXITSTATUS(status);

    ASSERT_TRUE(recover_interrupted_update(auth)) << "round " << round;
    const std::string now_there = read_file(auth);
    EXPECT_TRUE(now_there == first || now_there == second)
        << "round " << round << ": " << now_there.substr(0, 60);
    EXPECT_EQ(count_starting(".lk-dev-auth-claimed-"), 0u) << "round " << round;
  }
}

}  // namespace
}  // namespace larkspan::codex_login_cache
