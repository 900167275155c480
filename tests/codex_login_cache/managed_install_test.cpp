// Installing and taking out a managed login without losing a login written
// meanwhile, and the recovery of an update a crash interrupted.
#include "codex/login_cache/managed_install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "codex/login_cache/login_cache.hpp"
#include "codex/login_cache/receipt_file.hpp"
#include "login_fixtures.hpp"
#include "support/temp_home.hpp"

namespace larkspan::codex_login_cache {
namespace {

namespace fs = std::filesystem;
using larkspan::testing::read_file;
using larkspan::testing::write_file;

class ManagedInstall : public ::testing::Test {
 protected:
  larkspan::testing::TempHome home;
  fs::path codex = home.path() / ".codex";
  fs::path auth = codex / "auth.json";
  fs::path receipt = home.data_dir() / "codex-auth-receipt.json";
  UtcTime now = utc_now();
  std::string access = fixtures::token(now.time_since_epoch().count() + 7200);

  std::vector<fs::path> files_starting(std::string_view prefix) const {
    std::vector<fs::path> out;
    if (!fs::exists(codex)) return out;
    for (const auto& entry : fs::directory_iterator(codex)) {
      if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path());
    }
    return out;
  }
  static unsigned mode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
  }
  LoginSnapshots snapshots() { return read_snapshots(auth, receipt).value(); }
};

TEST_F(ManagedInstall, OverTheUsersOwnLoginWithABackup) {
  const std::string own = fixtures::own_login(fixtures::token(1));
  write_file(auth, own);
  auto snap = snapshots();
  ASSERT_TRUE(install_managed_login(snap, access, "acct-1", "2026-12-01T00:00:00Z", now).value());
  const std::string installed = read_file(auth);
  EXPECT_EQ(installed, build_managed_auth_json(access, "acct-1", "2026-12-01T00:00:00Z", now).value());
  EXPECT_EQ(installed.back(), '}') << "no final line break";
  EXPECT_EQ(mode_of(auth), 0600u);
  EXPECT_EQ(read_file(backup_path(auth, now)), own);
  EXPECT_EQ(mode_of(backup_path(auth, now)), 0600u);
  EXPECT_TRUE(files_starting(".lk-dev-auth-claimed-").empty());
  EXPECT_TRUE(files_starting(".tmp").empty());

  // Restore puts the user's login back; the backup stays.
  EXPECT_TRUE(restore_codex_auth(snap, installed).empty());
  EXPECT_EQ(read_file(auth), own);
  EXPECT_TRUE(fs::exists(backup_path(auth, now)));
}

TEST_F(ManagedInstall, ALoginWrittenMeanwhileWins) {
  write_file(auth, "  \n");
  auto snap = snapshots();
  write_file(auth, R"({"OPENAI_API_KEY":"sk-newer"})");  // Codex rewrote it after the snapshot
  EXPECT_FALSE(install_managed_login(snap, access, "acct-1", "2026-12-01T00:00:00Z", now).value());
  EXPECT_EQ(read_file(auth), R"({"OPENAI_API_KEY":"sk-newer"})");
  EXPECT_FALSE(fs::exists(backup_path(auth, now))) << "a blank file is replaced without a backup";
  EXPECT_TRUE(files_starting(".lk-dev-auth-claimed-").empty());

  // Deleted after a snapshot with content: nothing is created.
  auto snap2 = snapshots();
  fs::remove(auth);
  EXPECT_FALSE(install_managed_login(snap2, access, "acct-1", "2026-12-01T00:00:00Z", now).value());
  EXPECT_FALSE(fs::exists(auth));
  EXPECT_TRUE(files_starting(".lk-dev-auth-claimed-").empty());
}

TEST_F(ManagedInstall, RestoreLeavesALaterLoginAndRemovesOneThatWasNotThere) {
  auto snap = snapshots();  // no auth.json yet
  ASSERT_TRUE(install_managed_login(snap, access, "acct-1", "2026-12-01T00:00:00Z", now).value());
  const std::string installed = read_file(auth);
  write_file(auth, R"({"OPENAI_API_KEY":"sk-user"})");
  EXPECT_TRUE(restore_codex_auth(snap, installed).empty());
  EXPECT_EQ(read_file(auth), R"({"OPENAI_API_KEY":"sk-user"})");

  write_file(auth, installed);
  EXPECT_TRUE(restore_codex_auth(snap, installed).empty());
  EXPECT_FALSE(fs::exists(auth)) << "there was no auth.json before the install";
}

TEST_F(ManagedInstall, OfficialLoginKeepsTheUsersLoginUnlessAskedThenBacksItUp) {
  const std::string content = build_managed_auth_json(access, "acct-1", "2026-12-01T00:00:00Z", now).value();
  const std::string own = fixtures::own_login(fixtures::token(1));
  write_file(auth, own);
  EXPECT_TRUE(install_official_login({content, false}, auth).value()) << "preserved";
  EXPECT_EQ(read_file(auth), own);
  EXPECT_FALSE(install_official_login({content, true}, auth).value());
  EXPECT_EQ(read_file(auth), content);
  const auto backups = files_starting("auth.json.lk-dev-backup-");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(read_file(backups.front()), own);

  // An earlier managed login is replaced without the flag; an empty folder gets the login.
  const std::string other = build_managed_auth_json(fixtures::token(now.time_since_epoch().count() + 9000),
                                                    "acct-2", "2026-12-01T00:00:00Z", now)
                                .value();
  EXPECT_FALSE(install_official_login({other, false}, auth).value());
  EXPECT_EQ(read_file(auth), other);
  fs::remove_all(codex);
  EXPECT_FALSE(install_official_login({content, false}, auth).value());
  EXPECT_EQ(read_file(auth), content);
  EXPECT_EQ(mode_of(auth), 0600u);
}

TEST_F(ManagedInstall, RecoveryOfAnInterruptedUpdate) {
  // A kill while claimed: no auth.json, the old login in the claim file.
  write_file(codex / ".lk-dev-auth-claimed-abc123", "old login");
  ASSERT_TRUE(recover_interrupted_update(auth));
  EXPECT_EQ(read_file(auth), "old login");
  EXPECT_TRUE(files_starting(".lk-dev-auth-claimed-").empty());
  ASSERT_TRUE(recover_interrupted_update(auth)) << "idempotent";

  // A kill after the install: the stale claim goes, auth.json stays.
  write_file(codex / ".lk-dev-auth-claimed-def456", "older login");
  ASSERT_TRUE(recover_interrupted_update(auth));
  EXPECT_EQ(read_file(auth), "old login");
  EXPECT_TRUE(files_starting(".lk-dev-auth-claimed-").empty());

  // Two claims and no auth.json: nothing is guessed.
  fs::remove(auth);
  write_file(codex / ".lk-dev-auth-claimed-aaaaaa", "a");
  write_file(codex / ".lk-dev-auth-claimed-bbbbbb", "b");
  EXPECT_EQ(recover_interrupted_update(auth).error().display(), "存在多个 Codex 登录缓存崩溃恢复文件");
  EXPECT_EQ(files_starting(".lk-dev-auth-claimed-").size(), 2u);
  for (int i = 0; i < 15; ++i) write_file(codex / (".lk-dev-auth-claimed-x" + std::to_string(i)), "x");
  EXPECT_EQ(recover_interrupted_update(auth).error().display(), "Codex 登录缓存崩溃恢复文件数量异常");
  for (const auto& path : files_starting(".lk-dev-auth-claimed-")) fs::remove(path);

  // The prefix without its last "-" is no recovery file; the whole prefix alone is one; a folder
  // named like one is refused.
  write_file(codex / ".lk-dev-auth-claimed", "ignored");
  EXPECT_TRUE(recover_interrupted_update(auth));
  EXPECT_FALSE(fs::exists(auth));
  write_file(codex / ".lk-dev-auth-claimed-", "claimed login");
  ASSERT_TRUE(recover_interrupted_update(auth));
  EXPECT_EQ(read_file(auth), "claimed login");
  EXPECT_FALSE(fs::exists(codex / ".lk-dev-auth-claimed-"));
  fs::remove(auth);
  fs::create_directories(codex / ".lk-dev-auth-claimed-folder");
  EXPECT_EQ(recover_interrupted_update(auth).error().display(), "Codex 登录缓存崩溃恢复文件无效");
  fs::remove_all(codex);
  EXPECT_TRUE(recover_interrupted_update(auth)) << "no Codex folder: nothing to do";
}

TEST_F(ManagedInstall, ClassifyingTheCurrentLogin) {
  const std::int64_t later = now.time_since_epoch().count() + 7200;
  struct Case {
    std::string name;
    std::optional<std::string> content;
    SnapshotVerdict verdict;
  };
  const Case cases[] = {
      {"no file", std::nullopt, SnapshotVerdict::Replaceable},
      {"this very login", fixtures::managed(access), SnapshotVerdict::SameLogin},
      {"same account, other token", fixtures::managed(fixtures::token(later + 1)),
       SnapshotVerdict::SameAccountOtherToken},
      {"another account", fixtures::managed(fixtures::token(later), "chatgpt", "acct-2"),
       SnapshotVerdict::LeaveAlone},
      {"a delivered login", fixtures::managed(fixtures::token(later), "chatgptAuthTokens"),
       SnapshotVerdict::Replaceable},
      {"the user's own login", fixtures::own_login(fixtures::token(1)), SnapshotVerdict::LeaveAlone},
      {"an API key", R"({"OPENAI_API_KEY":"sk-1"})", SnapshotVerdict::LeaveAlone},
      {"an unknown mode", R"({"auth_mode":"future"})", SnapshotVerdict::LeaveAlone},
      {"an unknown key", R"({"agent":1})", SnapshotVerdict::LeaveAlone},
      {"nothing usable", "{}", SnapshotVerdict::Replaceable},
      {"not JSON", "garbage", SnapshotVerdict::Replaceable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_auth_snapshot({auth, c.content, 1 << 20}, access, "acct-1", now), c.verdict) << c.name;
  }
}

}  // namespace
}  // namespace larkspan::codex_login_cache
