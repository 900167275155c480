#include "codex/collect/session_conflicts.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace larkspan::codex_collect
