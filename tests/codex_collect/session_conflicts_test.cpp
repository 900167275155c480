#include "codex/collect/session_conflicts.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/temp_home.hpp"

namespace larkspan::codex_collect {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;
using testing::write_file;

TEST(SessionConflicts, CountsNamesDepthAndLinks) {
  EXPECT_TRUE(is_conflict_file_name("a.conflict-2.jsonl"));
  for (const char* name : {"x.conflict-1.json", "X.CONFLICT-1.JSONL", ".jsonl", "plain.jsonl"})
    EXPECT_FALSE(is_conflict_file_name(name)) << name;

  TempHome home;
  const fs::path root = home.path() / "sessions";
  fs::path deep = root;
  for (int i = 0; i < 8; ++i) deep /= "d";
  write_file(deep / "a.conflict-2.jsonl", "1234");       // eight levels below: counted
  write_file(deep / "d" / "a.conflict-2.jsonl", "123");  // nine: not counted
  write_file(root / "b.conflict-1.jsonl", "12");
  write_file(root / "b.jsonl", "ignored");
  fs::create_directory_symlink(root, root / "loop");
  EXPECT_EQ(count_conflict_files(root), (ConflictCount{2, 6}));
  EXPECT_EQ(count_conflict_files(home.path() / "missing"), (ConflictCount{}));
}

// A folder whose listing fails partway (a process's /proc folder once the process is gone:
// its next read answers "no such file") adds nothing, and the count goes on.
TEST(SessionConflicts, AFolderThatFailsDuringTheWalkCountsNothing) {
  for (int round = 0; round < 20; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::pause();
      ::_exit(0);
    }
    const fs::path folder = "/proc/" + std::to_string(child);
    std::atomic<bool> walking = false;
    std::atomic<bool> threw = false;
    std::thread walker([&] {
      while (fs::exists(folder)) {
        walking = true;
        try {
          EXPECT_EQ(count_conflict_files(folder), (ConflictCount{}));
        } catch (const std::exception&) {
          threw = true;
        }
      }
    });
    while (!walking) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);  // from here its folder answers "no such file"
    walker.join();
    ASSERT_FALSE(threw) << "round " << round;
  }
}

}  // namespace
}  // namespace larkspan::codex_collect
