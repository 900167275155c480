// Links another computer plants in this computer's device folder of the shared root: the
// pass refuses the files behind them, reports each, and writes nothing through them (a link
// in place of the device id file is replaced by the id); what it does write there is
// owner-only. Large session pairs are compared piece by piece.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/support/record.hpp"
#include "sessions/sync/sync_pass.hpp"
#include "sync_fixture.hpp"

namespace larkspan::sessions::sync {
namespace {

namespace fs = std::filesystem;

// Every file below a folder (links not followed), as relative path -> bytes.
std::map<std::string, std::string> contents(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file())
      out[it->path().lexically_relative(folder).string()] = SyncFixture::read(it->path());
  }
  return out;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

struct PlantedLink {
  const char* name;
  // Plants a link below the device folder `mine` that leads to `outside`.
  std::function<void(const fs::path& mine, const fs::path& outside)> plant;
  bool id_claimed;  // the device id still reaches this computer's folder
  bool pushed;      // the link stands where nothing is read through it: the session file goes out
};

TEST(SyncLinks, NothingIsWrittenThroughALinkInThisComputersFolder) {
  const fs::path day = fs::path("2025") / "01" / "15";
  const std::vector<PlantedLink> cases = {
      {"the device folder itself",
       [](const fs::path& mine, const fs::path& outside) { fs::create_directory_symlink(outside, mine); },
       false, false},
      {"its sessions folder",
       [](const fs::path& mine, const fs::path& outside) {
         fs::create_directories(mine);
         fs::create_directory_symlink(outside, mine / "sessions");
       },
       false, false},
      {"a dated folder",
       [&day](const fs::path& mine, const fs::path& outside) {
         fs::create_directories(mine / "sessions" / "2025" / "01");
         fs::create_directory_symlink(outside, mine / "sessions" / day);
       },
       true, false},
      {"the session file",
       [&day](const fs::path& mine, const fs::path& outside) {
         fs::create_directories(mine / "sessions" / day);
         fs::create_symlink(outside / "victim.jsonl", mine / "sessions" / day / "rollout-a.jsonl");
       },
       true, false},
      {"the device id file",
       [](const fs::path& mine, const fs::path& outside) {
         fs::create_directories(mine);
         fs::create_symlink(outside / "victim.jsonl", mine / ".codexsync-device-id");
       },
       true, true},
  };
  for (const auto& c : cases) {
    SyncFixture f;
    const fs::path outside = f.home.path() / "outside";
    f.write(outside / "victim.jsonl", "keep\n");
    const auto before = contents(outside);
    f.write(f.sessions() / day / "rollout-a.jsonl", "mine\n");
    const fs::path mine = f.root() / "laptop";
    fs::create_directories(f.root());
    c.plant(mine, outside);

    const auto report = run_sync(f.context("laptop", "id-laptop"));
    const std::string errors = record::to_compact(report);
    if (c.pushed) {
      EXPECT_TRUE(report.errors.empty()) << c.name << ": " << errors;
      EXPECT_EQ(report.pushed, 1U) << c.name << ": " << errors;
    } else {
      EXPECT_FALSE(report.errors.empty()) << c.name;
      EXPECT_NE(errors.find("symbolic link"), std::string::npos) << c.name << ": " << errors;
      EXPECT_EQ(report.pushed, 0U) << c.name << ": " << errors;
    }
    EXPECT_EQ(contents(outside), before) << c.name << ": something was written behind the link";
    EXPECT_EQ(f.read(f.sessions() / day / "rollout-a.jsonl"), "mine\n") << c.name;
    if (c.id_claimed) {
      EXPECT_FALSE(fs::is_symlink(mine / ".codexsync-device-id")) << c.name;
      EXPECT_EQ(f.read(mine / ".codexsync-device-id"), "id-laptop") << c.name;
    }
  }
}

TEST(SyncLinks, WhatThePassWritesInTheSharedRootIsOwnerOnly) {
  SyncFixture f;
  const fs::path day = fs::path("2025") / "01" / "15";
  f.write(f.sessions() / day / "rollout-a.jsonl", "mine\n");
  const auto report = run_sync(f.context("laptop", "id-laptop"));
  ASSERT_TRUE(report.errors.empty()) << record::to_compact(report);
  const fs::path mine = f.root() / "laptop";
  EXPECT_EQ(mode_of(mine / ".codexsync-device-id"), 0600u);
  EXPECT_EQ(mode_of(mine / "sessions" / day / "rollout-a.jsonl"), 0600u);
  for (const auto& folder : {mine, mine / "sessions", mine / "sessions" / day})
    EXPECT_EQ(mode_of(folder), 0700u);
}

// A pair of large session files, one extending the other, is compared and the tail
// appended without holding either whole: the pass stays far below their size.
TEST(SyncLinks, LargePairIsComparedPieceByPiece) {
  SyncFixture f;
  const fs::path day = fs::path("2025") / "01" / "15";
  const fs::path other = f.root() / "desk" / "sessions" / day / "rollout-big.jsonl";
  const fs::path local = f.sessions() / day / "rollout-big.jsonl";
  const std::string line(1023, 'x');
  constexpr std::size_t kLines = 96 * 1024;  // 96 MiB
  fs::create_directories(other.parent_path());
  fs::create_directories(local.parent_path());
  {
    const int a = ::open(other.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int b = ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    const std::string with_end = line + "\n";
    for (std::size_t i = 0; i < kLines; ++i) {
      ASSERT_EQ(::write(a, with_end.data(), with_end.size()), static_cast<ssize_t>(with_end.size()));
      ASSERT_EQ(::write(b, with_end.data(), with_end.size()), static_cast<ssize_t>(with_end.size()));
    }
    ASSERT_EQ(::write(a, "tail\n", 5), 5);
    ::close(a);
    ::close(b);
  }
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  const auto report = run_sync(f.context("laptop"));
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_TRUE(report.errors.empty()) << record::to_compact(report);
  EXPECT_EQ(fs::file_size(local), kLines * 1024 + 5);
  // The peak resident size may not grow by anything near the 96 MiB a whole read would take.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 32 * 1024) << "KiB";
}

}  // namespace
}  // namespace larkspan::sessions::sync
