// The judgement of a large text builds and frees some ten times the text in toml++ nodes. On the
// judge's own threads that memory would stay in their arenas, which nothing else reuses, beside
// whatever the caller still holds: it is given back once the verdict is handed over.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <thread>

#include "base/runtime/memory_release.hpp"
#include "base/toml_edit/judge.hpp"
#include "base/toml_edit/toml_edit.hpp"

namespace larkspan::toml_edit {
namespace {

std::string judged_project_tables(int tables) {
  std::string text = "model = \"gpt-5.5\"\n";
  for (int i = 0; i < tables; ++i)
    text += "\n[projects.\"/home/u/src/project-" + std::to_string(i) + "\"]\ntrust_level = \"trusted\"\n";
  return text;
}

std::size_t process_resident_bytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long long size = 0;
  unsigned long long resident = 0;
  const int read = std::fscanf(statm, "%llu %llu", &size, &resident);
  std::fclose(statm);
  if (read != 2) return 0;
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(JudgeMemory, AJudgesThreadGivesBackWhatTheJudgementOfALargeTextFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own memory";
#endif
  // The allocator set as the program sets it when it starts.
  memory_release::keep_freed_memory_for_reuse();
  const std::string text = judged_project_tables(150000);  // some 9 MB: toml++ takes some 80 MB for it
  const std::size_t before = process_resident_bytes();
  ASSERT_GT(before, 0U);
  {
    detail::JudgementAside aside(text);
    ASSERT_TRUE(aside.started());
    EXPECT_FALSE(aside.verdict());
  }
  // The memory goes back just after the verdict, on the judge's thread; what a thread's arena
  // keeps at its top by the allocator's own setting stays.
  constexpr std::size_t kLeftOver = memory_release::kHeldFreeBytesLimit + 12 * 1024 * 1024;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::size_t now = process_resident_bytes();
  while (now > before + kLeftOver && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = process_resident_bytes();
  }
  EXPECT_LE(now, before + kLeftOver) << "resident before " << before << ", after " << now;
}

}  // namespace
}  // namespace larkspan::toml_edit
