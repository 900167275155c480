// Memory freed after a burst goes back to the system instead of staying in the allocator.
#include "base/runtime/memory_release.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

namespace larkspan {
namespace {

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(MemoryRelease, FreedBurstIsGivenBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers replace the allocator whose free memory this gives back";
#endif
  EXPECT_FALSE(memory_release::release_now()) << "nothing much is held at the start";
  // 96 MiB in small blocks (as per-connection buffers are), all touched, then freed but the last.
  constexpr std::size_t kBlock = 8 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks;
  for (std::size_t i = 0; i < 96 * 128; ++i) {
    blocks.emplace_back(new char[kBlock]);
    std::fill_n(blocks.back().get(), kBlock, static_cast<char>(i));
  }
  auto keep = std::move(blocks.back());
  blocks.clear();
  const auto held = resident_bytes();
  EXPECT_TRUE(memory_release::release_now());
  const auto after = resident_bytes();
  EXPECT_LT(after + 64 * 1024 * 1024, held) << "resident " << held << " before, " << after << " after";

  // What was given back is still counted free by the allocator: checking again walks nothing.
  EXPECT_FALSE(memory_release::release_now()) << "nothing was freed or touched since the last check";

  // The next burst reuses the given-back memory (resident again), and is given back again.
  for (std::size_t i = 0; i < 96 * 128; ++i) {
    blocks.emplace_back(new char[kBlock]);
    std::fill_n(blocks.back().get(), kBlock, static_cast<char>(i));
  }
  blocks.clear();
  const auto held_again = resident_bytes();
  EXPECT_TRUE(memory_release::release_now());
  const auto after_again = resident_bytes();
  EXPECT_LT(after_again + 64 * 1024 * 1024, held_again)
      << "resident " << held_again << " before, " << after_again << " after";
}

// Memory still in use at a check and freed right after it: the next check finds the resident
// size unchanged and does not walk the arenas again so soon, but the walk it owes runs a second
// later and gives the memory back without another call.
TEST(MemoryRelease, MemoryFreedJustAfterACheckIsGivenBackByTheWalkItOwes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers replace the allocator whose free memory this gives back";
#endif
  memory_release::keep_freed_memory_for_reuse();  // as the runtime's start does
  constexpr std::size_t kBlock = 8 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks;
  for (std::size_t i = 0; i < 96 * 128; ++i) {
    blocks.emplace_back(new char[kBlock]);
    std::fill_n(blocks.back().get(), kBlock, static_cast<char>(i));
  }
  (void)memory_release::release_now();  // walks: everything is in use
  blocks.clear();
  const auto held = resident_bytes();
  EXPECT_FALSE(memory_release::release_now()) << "a walk right after the last one";
  std::size_t now = held;
  for (int i = 0; i < 100 && now + 48 * 1024 * 1024 >= held; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    now = resident_bytes();
  }
  EXPECT_LT(now + 48 * 1024 * 1024, held) << "resident " << held << " before, " << now << " after";
}

}  // namespace
}  // namespace larkspan
