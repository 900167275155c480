// The folder watcher under the session sync's two roots: each root has its own share of
// watches, and a tree larger than its share is reported, not cut silently.
#include "platform/folder_watcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/temp_home.hpp"

namespace larkspan::platform {
namespace {

namespace fs = std::filesystem;

TEST(FolderWatcher, EachRootHasItsOwnShareAndALargerTreeIsReported) {
  larkspan::testing::TempHome home;
  const fs::path large = home.path() / "large";
  for (int i = 0; i <= 8'192; ++i) fs::create_directories(large / ("d" + std::to_string(i)));
  const fs::path small = home.path() / "small";
  fs::create_directories(small / "inner");

  std::atomic<int> changes{0};
  auto watcher = FolderWatcher::create([&changes] { ++changes; });
  ASSERT_TRUE(watcher) << watcher.error().display();
  ASSERT_TRUE((*watcher)->watch_recursive(large));
  EXPECT_TRUE((*watcher)->truncated());
  ASSERT_TRUE((*watcher)->watch_recursive(small));

  larkspan::testing::write_file(small / "inner" / "session.jsonl", "{}\n");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (changes.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(changes.load(), 0) << "the second root's sub-folder is watched";
}

}  // namespace
}  // namespace larkspan::platform
