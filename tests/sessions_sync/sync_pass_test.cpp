// One pass between this computer's sessions folder and a sync root holding other
// devices: push and install, the longer file winning, the tail appended, a diverged
// copy kept as a conflict copy, placeholders counted, hidden folders skipped, and
// the device folder's claim.
#include "sessions/sync/sync_pass.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <regex>

#include "base/support/record.hpp"
#include "sessions/sync/copy_temporaries.hpp"
#include "sessions/sync/session_files.hpp"
#include "support/killed_child.hpp"
#include "sync_fixture.hpp"

namespace larkspan::sessions::sync {
namespace {

namespace fs = std::filesystem;

TEST(SyncPass, PushesInstallsAndKeepsTheLongerFile) {
  SyncFixture f;
  const fs::path day = fs::path("2025") / "01" / "15";
  const auto other = f.root() / "desk" / "sessions";
  // Only here: pushed.
  f.write(f.sessions() / day / "rollout-local.jsonl", "local\n");
  // Only on the other device: installed.
  f.write(other / day / "rollout-remote.jsonl", "remote\n");
  // The other device's copy is longer and extends ours: the tail is appended.
  f.write(f.sessions() / day / "rollout-grow.jsonl", "a\n");
  f.write(other / day / "rollout-grow.jsonl", "a\nb\n");
  // Diverged, the other one longer: ours is kept as a conflict copy.
  f.write(f.sessions() / day / "rollout-split.jsonl", "x\n");
  f.write(other / day / "rollout-split.jsonl", "yy\nz\n");
  // Same size, different bytes: left alone on both sides.
  f.write(f.sessions() / day / "rollout-same.jsonl", "111\n");
  f.write(other / day / "rollout-same.jsonl", "222\n");
  // Ours is longer: the other device's copy is never installed over it.
  f.write(f.sessions() / day / "rollout-long.jsonl", "long one\n");
  f.write(other / day / "rollout-long.jsonl", "long\n");
  // Not downloaded yet: counted, not copied.
  f.write(other / day / ".rollout-cloud.jsonl.icloud", "");
  // Hidden device folders, conflict copies and non-session files are never copied.
  f.write(f.root() / ".trash" / "sessions" / "rollout-hidden.jsonl", "hidden\n");
  f.write(other / day / "rollout-old.conflict-20250101T000000-0123.jsonl", "old\n");
  f.write(other / day / "notes.txt", "text\n");

  auto report = run_sync(f.context("laptop", "id-laptop"));
  EXPECT_TRUE(report.errors.empty()) << record::to_compact(report);
  // Pushed: local, grow (before the install), split, same, long.
  EXPECT_EQ(report.pushed, 5U);
  // Installed: remote, the grow tail, the split replacement.
  EXPECT_EQ(report.installed, 3U);
  EXPECT_EQ(report.conflicts_preserved, 1U);
  EXPECT_EQ(report.download_requests, 1U);
  EXPECT_GT(report.finished_at, 0);

  const auto mine = f.root() / "laptop" / "sessions";
  EXPECT_EQ(f.read(mine / day / "rollout-local.jsonl"), "local\n");
  EXPECT_EQ(f.read(f.sessions() / day / "rollout-remote.jsonl"), "remote\n");
  EXPECT_EQ(f.read(f.sessions() / day / "rollout-grow.jsonl"), "a\nb\n");
  EXPECT_EQ(f.read(f.sessions() / day / "rollout-split.jsonl"), "yy\nz\n");
  EXPECT_EQ(f.read(f.sessions() / day / "rollout-same.jsonl"), "111\n");
  EXPECT_EQ(f.read(other / day / "rollout-same.jsonl"), "222\n");
  EXPECT_EQ(f.read(f.sessions() / day / "rollout-long.jsonl"), "long one\n");
  EXPECT_EQ(f.read(other / day / "rollout-long.jsonl"), "long\n");
  EXPECT_FALSE(fs::exists(f.sessions() / day / "rollout-cloud.jsonl"));
  EXPECT_FALSE(fs::exists(f.sessions() / "rollout-hidden.jsonl"));
  EXPECT_FALSE(fs::exists(f.sessions() / day / "rollout-old.conflict-20250101T000000-0123.jsonl"));
  EXPECT_FALSE(fs::exists(f.sessions() / day / "notes.txt"));
  EXPECT_EQ(f.read(f.root() / "laptop" / ".codexsync-device-id"), "id-laptop");

  const auto conflicts = names_with(f.sessions() / day, ".conflict-");
  ASSERT_EQ(conflicts.size(), 1U);
  EXPECT_TRUE(std::regex_match(conflicts[0],
                               std::regex(R"(rollout-split\.conflict-\d{8}T\d{6}-[0-9a-f]{32}\.jsonl)")))
      << conflicts[0];
  EXPECT_EQ(f.read(f.sessions() / day / conflicts[0]), "x\n");
  EXPECT_TRUE(names_with(f.sessions() / day, ".codexsync-tmp-").empty());

  // A second pass publishes what was installed; the copy published before the split
  // diverged is kept aside in the device folder, and no conflict copy is published.
  auto again = run_sync(f.context("laptop", "id-laptop"));
  EXPECT_TRUE(again.errors.empty());
  EXPECT_EQ(again.pushed, 3U);  // remote, grow, split
  EXPECT_EQ(again.installed, 0U);
  EXPECT_EQ(again.conflicts_preserved, 1U);
  EXPECT_EQ(f.read(mine / day / "rollout-remote.jsonl"), "remote\n");
  EXPECT_EQ(f.read(mine / day / "rollout-grow.jsonl"), "a\nb\n");
  EXPECT_EQ(f.read(mine / day / "rollout-split.jsonl"), "yy\nz\n");
  EXPECT_EQ(names_with(mine / day, ".conflict-").size(), 1U);
}

TEST(SyncPass, ReceivingOffStillPushes) {
  SyncFixture f;
  f.write(f.sessions() / "rollout-a.jsonl", "a\n");
  f.write(f.root() / "desk" / "sessions" / "rollout-b.jsonl", "b\n");
  f.write(f.root() / "desk" / "sessions" / ".rollout-c.jsonl.icloud", "");
  auto context = f.context();
  context.receive = false;
  auto report = run_sync(context);
  EXPECT_EQ(report.pushed, 1U);
  EXPECT_EQ(report.installed, 0U);
  EXPECT_EQ(report.download_requests, 0U);
  EXPECT_FALSE(fs::exists(f.sessions() / "rollout-b.jsonl"));
  // No device id: no claim file.
  EXPECT_FALSE(fs::exists(f.root() / "laptop" / ".codexsync-device-id"));
}

TEST(SyncPass, ADeviceFolderClaimedByAnotherInstallationIsNotPublishedTo) {
  SyncFixture f;
  f.write(f.sessions() / "rollout-a.jsonl", "a\n");
  f.write(f.root() / "laptop" / ".codexsync-device-id", " other-id\n");
  f.write(f.root() / "desk" / "sessions" / "rollout-b.jsonl", "b\n");
  auto report = run_sync(f.context("laptop", "id-laptop"));
  ASSERT_EQ(report.errors.size(), 1U);
  EXPECT_EQ(report.errors[0], "另一台 Mac 已使用设备名「laptop」。\n已暂停上传，请在设置中更名。");
  EXPECT_EQ(report.pushed, 0U);
  EXPECT_EQ(report.installed, 1U);
  EXPECT_FALSE(fs::exists(f.root() / "laptop" / "sessions" / "rollout-a.jsonl"));
  EXPECT_EQ(f.read(f.root() / "laptop" / ".codexsync-device-id"), " other-id\n");

  // The same id (surrounding white space aside) is this installation's own folder.
  f.write(f.root() / "laptop" / ".codexsync-device-id", "\nid-laptop \n");
  EXPECT_TRUE(run_sync(f.context("laptop", "id-laptop")).errors.empty());
  EXPECT_EQ(f.read(f.root() / "laptop" / "sessions" / "rollout-a.jsonl"), "a\n");
}

// An id file that is missing, blank or cannot be read as text is this installation's: the id
// is written where it can be (a folder there stays) and the push goes on.
TEST(SyncPass, AnUnreadableDeviceIdFileIsClaimedAndThePushGoesOn) {
  const struct {
    const char* name;
    std::function<void(const fs::path& id_file)> plant;
    bool written;
  } cases[] = {
      {"missing", [](const fs::path&) {}, true},
      {"blank", [](const fs::path& id_file) { SyncFixture::write(id_file, " \n"); }, true},
      {"not UTF-8", [](const fs::path& id_file) { SyncFixture::write(id_file, "other-\xff\n"); }, true},
      {"a pipe", [](const fs::path& id_file) { ASSERT_EQ(::mkfifo(id_file.c_str(), 0600), 0); }, true},
      {"a folder", [](const fs::path& id_file) { fs::create_directories(id_file / "inside"); }, false},
  };
  for (const auto& c : cases) {
    SyncFixture f;
    f.write(f.sessions() / "rollout-a.jsonl", "a\n");
    f.write(f.root() / "desk" / "sessions" / "rollout-b.jsonl", "b\n");
    const auto id_file = f.root() / "laptop" / ".codexsync-device-id";
    fs::create_directories(id_file.parent_path());
    c.plant(id_file);
    const auto report = run_sync(f.context("laptop", "id-laptop"));
    EXPECT_TRUE(report.errors.empty()) << c.name << ": " << record::to_compact(report);
    EXPECT_EQ(report.pushed, 1U) << c.name;
    EXPECT_EQ(report.installed, 1U) << c.name;
    EXPECT_EQ(f.read(f.root() / "laptop" / "sessions" / "rollout-a.jsonl"), "a\n") << c.name;
    if (c.written) {
      ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(id_file))) << c.name;
      EXPECT_EQ(f.read(id_file), "id-laptop") << c.name;
    } else {
      EXPECT_TRUE(fs::is_directory(id_file / "inside")) << c.name;
    }
  }
}

// A device folder that cannot be made ends the pass with that one error: nothing is pushed
// and nothing installed.
TEST(SyncPass, ADeviceFolderThatCannotBeMadeEndsThePass) {
  SyncFixture f;
  f.write(f.sessions() / "rollout-a.jsonl", "a\n");
  f.write(f.root() / "desk" / "sessions" / "rollout-b.jsonl", "b\n");
  f.write(f.root() / "laptop", "a file where the device folder belongs\n");
  const auto report = run_sync(f.context("laptop", "id-laptop"));
  ASSERT_EQ(report.errors.size(), 1U) << record::to_compact(report);
  EXPECT_TRUE(report.errors[0].starts_with("无法创建文件夹。\n")) << report.errors[0];
  EXPECT_EQ(report.pushed + report.installed, 0U);
  EXPECT_GT(report.finished_at, 0);
  EXPECT_FALSE(fs::exists(f.sessions() / "rollout-b.jsonl"));
}

TEST(SyncPass, AnUnusableDeviceNameTouchesNothing) {
  SyncFixture f;
  f.write(f.sessions() / "rollout-a.jsonl", "a\n");
  auto report = run_sync(f.context(".hidden"));
  EXPECT_EQ(report.errors, std::vector<std::string>{"device_name_invalid"});
  EXPECT_EQ(report.pushed + report.installed, 0U);
  EXPECT_FALSE(fs::exists(f.root()));
}

TEST(SyncPass, ASyncRootInsideTheSessionsFolderIsNotPushedIntoItself) {
  SyncFixture f;
  f.write(f.sessions() / "rollout-a.jsonl", "a\n");
  auto context = f.context();
  context.sync_root = f.sessions() / "sync";
  auto report = run_sync(context);
  EXPECT_TRUE(report.errors.empty());
  EXPECT_EQ(report.pushed, 1U);
  auto second = run_sync(context);
  EXPECT_EQ(second.pushed, 0U);
  EXPECT_FALSE(fs::exists(context.sync_root / "laptop" / "sessions" / "sync"));
}

TEST(SyncPass, AFileThatCannotBeCopiedIsOneErrorAndTheOthersGoThrough) {
  SyncFixture f;
  f.write(f.sessions() / "a" / "rollout-a.jsonl", "a\n");
  f.write(f.sessions() / "b" / "rollout-b.jsonl", "b\n");
  // A file where the push needs a folder.
  f.write(f.root() / "laptop" / "sessions" / "a", "in the way");
  auto report = run_sync(f.context());
  ASSERT_EQ(report.errors.size(), 1U);
  EXPECT_TRUE(report.errors[0].starts_with("同步 a/rollout-a.jsonl 失败。\n")) << report.errors[0];
  EXPECT_EQ(report.pushed, 1U);
}

TEST(SyncPass, ConflictCopiesAreFoundWhereverTheyAre) {
  SyncFixture f;
  f.write(f.sessions() / "x" / "rollout-a.jsonl", "a\n");
  auto moved = conflict_copy_name(f.sessions() / "x" / "rollout-a.jsonl");
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_FALSE(fs::exists(f.sessions() / "x" / "rollout-a.jsonl"));
  EXPECT_EQ(f.read(*moved), "a\n");
  EXPECT_TRUE(is_conflict_copy(*moved));
  const auto found = scan_session_files(f.sessions());
  ASSERT_EQ(found.files.size(), 1U);  // the caller drops it
  EXPECT_TRUE(is_conflict_copy(found.files[0]));
  auto missing = conflict_copy_name(f.sessions() / "x" / "none.jsonl");
  EXPECT_FALSE(missing);
}

// kill -9 in the middle of a copy leaves its temporary file (as large as the session) beside
// the destination: in this computer's folder of the shared root, which every device then
// holds, or in Codex's sessions folder. The next pass removes those of runs that are gone and
// those of older names without a pid once they have not changed for an hour; a copy in
// progress, and another device's folder, are left alone.
TEST(SyncPass, TemporariesOfAKilledPassGoAtTheNextPass) {
  SyncFixture f;
  const fs::path day = fs::path("2025") / "01" / "15";
  const auto mine = f.root() / "laptop" / "sessions";
  const auto other = f.root() / "desk" / "sessions";
  f.write(f.sessions() / day / "rollout-local.jsonl", "local\n");
  f.write(other / day / "rollout-remote.jsonl", "remote\n");
  ASSERT_TRUE(run_sync(f.context("laptop", "id-laptop")).errors.empty());

  std::vector<fs::path> left;
  for (const auto& folder : {mine / day, f.sessions() / day}) {
    const pid_t killed = larkspan::testing::run_killed_child([&folder] {
      SyncFixture::write(folder / copy_temporary_name(), std::string(64 * 1024, 'x'));
      ::raise(SIGKILL);  // before the rename
    });
    ASSERT_GT(killed, 0);
    for (const auto& name : names_with(folder, ".codexsync-tmp-" + std::to_string(killed) + ".")) {
      left.push_back(folder / name);
    }
  }
  ASSERT_EQ(left.size(), 2u);
  const auto old_unowned = mine / day / ".codexsync-tmp-0f6c2c1e-8d3b-4f51-9a57-2b1de4a0c9f1";
  f.write(old_unowned, "left by an older version two hours ago");
  fs::last_write_time(old_unowned, fs::file_time_type::clock::now() - std::chrono::hours(2));
  const auto fresh_unowned = mine / day / ".codexsync-tmp-6a1d0f52-3c4e-4b8a-8f0e-91c2d7e5b4a3";
  f.write(fresh_unowned, "a copy of an older version, still running");
  const auto running = f.sessions() / day / copy_temporary_name();  // this process's
  f.write(running, "a copy in progress");
  const auto elsewhere = other / day / ".codexsync-tmp-9e2b7c41-5d6a-4f3e-8b1c-0a9d8e7f6c5b";
  f.write(elsewhere, "another device's");
  fs::last_write_time(elsewhere, fs::file_time_type::clock::now() - std::chrono::hours(2));

  auto again = run_sync(f.context("laptop", "id-laptop"));
  EXPECT_TRUE(again.errors.empty());
  for (const auto& gone : left) EXPECT_FALSE(fs::exists(gone)) << gone;
  EXPECT_FALSE(fs::exists(old_unowned));
  for (const auto& kept : {fresh_unowned, running, elsewhere}) EXPECT_TRUE(fs::exists(kept)) << kept;
  EXPECT_EQ(f.read(mine / day / "rollout-local.jsonl"), "local\n");
  EXPECT_EQ(f.read(f.sessions() / day / "rollout-remote.jsonl"), "remote\n");
}

}  // namespace
}  // namespace larkspan::sessions::sync
