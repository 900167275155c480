// The facts of a file kept while it stays as read: a second reading of a file nobody touched makes
// no facts, and every change of it is seen at the next reading, also one that leaves its size and
// modification time as they were (a rewrite in place, an atomic replace by rename).
#include "base/config/kept_reading.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/settled_file.hpp"
#include "support/temp_home.hpp"

namespace larkspan::config {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;
using testing::wait_until_settled;
using testing::write_file;

/// A reading whose facts are the file's bytes ("(none)" without a file).
KeptReading<std::string> bytes_reading() {
  return KeptReading<std::string>(1 << 20,
                                  [](const std::optional<std::string>& bytes) -> AppResult<std::string> {
                                    return bytes.value_or("(none)");
                                  });
}

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

/// Gives the file the modification time it had before (as `touch -r` or a copy keeping times does).
void put_back_modified_time(const fs::path& path, const timespec& modified) {
  const timespec times[2] = {{0, UTIME_OMIT}, modified};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct Edit {
  const char* name;
  std::function<void(const fs::path& file, const timespec& modified)> make;
  std::string expected;  // the facts of the file after the edit
};

const std::vector<Edit>& edits() {
  static const std::vector<Edit> cases = {
      {"rewritten in place, same size, its modification time put back",
       [](const fs::path& file, const timespec& modified) {
         write_file(file, "model = \"o4\"\n");
         put_back_modified_time(file, modified);
       },
       "model = \"o4\"\n"},
      {"rewritten in place, same size, modified within the same second",
       [](const fs::path& file, const timespec& modified) {
         write_file(file, "model = \"o5\"\n");
         put_back_modified_time(file, {modified.tv_sec, (modified.tv_nsec + 1) % 1'000'000'000});
       },
       "model = \"o5\"\n"},
      {"replaced by a rename (an atomic write), same size and modification time",
       [](const fs::path& file, const timespec& modified) {
         const auto next = fs::path(file.string() + ".tmp");
         write_file(next, "model = \"o6\"\n");
         put_back_modified_time(next, modified);
         fs::rename(next, file);
       },
       "model = \"o6\"\n"},
      {"a table appended",
       [](const fs::path& file, const timespec&) { write_file(file, "model = \"o3\"\n\n[profiles.x]\n"); },
       "model = \"o3\"\n\n[profiles.x]\n"},
      {"removed", [](const fs::path& file, const timespec&) { fs::remove(file); }, "(none)"},
  };
  return cases;
}

TEST(KeptReading, AnUnchangedFileIsReadOnceAndEveryChangeIsSeenAtTheNextReading) {
  TempHome home;
  std::vector<fs::path> files;
  for (std::size_t i = 0; i < edits().size(); ++i) {
    files.push_back(home.path() / ("config-" + std::to_string(i) + ".toml"));
    write_file(files.back(), "model = \"o3\"\n");
  }
  wait_until_settled(files);

  for (std::size_t i = 0; i < edits().size(); ++i) {
    const Edit& edit = edits()[i];
    SCOPED_TRACE(edit.name);
    auto reading = bytes_reading();
    for (int round = 0; round < 3; ++round) {
      auto facts = reading.read(files[i]);
      ASSERT_TRUE(facts) << facts.error().display();
      EXPECT_EQ(*facts, "model = \"o3\"\n");
    }
    EXPECT_EQ(reading.made(), 1u) << "an unchanged file was read again";

    edit.make(files[i], stat_of(files[i]).st_mtim);
    auto facts = reading.read(files[i]);
    ASSERT_TRUE(facts) << facts.error().display();
    EXPECT_EQ(*facts, edit.expected);
    EXPECT_EQ(reading.made(), 2u);
  }
}

// Codex writes its file twice within moments (a project trusted, then a feature turned on): the
// reading between the two writes is not kept, however alike the two writes leave the file.
TEST(KeptReading, AFileChangedMomentsBeforeItsReadingIsReadAgainUntilItSettles) {
  TempHome home;
  const auto file = home.path() / "config.toml";
  write_file(file, "model = \"o3\"\n");
  auto reading = bytes_reading();
  ASSERT_EQ(reading.read(file).value_or(""), "model = \"o3\"\n");
  const auto modified = stat_of(file).st_mtim;
  write_file(file, "model = \"o4\"\n");
  put_back_modified_time(file, modified);
  EXPECT_EQ(reading.read(file).value_or(""), "model = \"o4\"\n");
  EXPECT_EQ(reading.read(file).value_or(""), "model = \"o4\"\n");
  EXPECT_EQ(reading.made(), 3u);

  wait_until_settled({file});
  EXPECT_EQ(reading.read(file).value_or(""), "model = \"o4\"\n");
  EXPECT_EQ(reading.read(file).value_or(""), "model = \"o4\"\n");
  EXPECT_EQ(reading.made(), 4u);
}

TEST(KeptReading, AReadingOfAnotherPathOrOfAFileTheReaderRefusesKeepsNothing) {
  TempHome home;
  const auto first = home.path() / "a.toml";
  const auto second = home.path() / "b.toml";
  write_file(first, "a = 1\n");
  write_file(second, "b = 2\n");
  wait_until_settled({first, second});
  auto reading = bytes_reading();
  EXPECT_EQ(reading.read(first).value_or(""), "a = 1\n");
  EXPECT_EQ(reading.read(second).value_or(""), "b = 2\n");
  EXPECT_EQ(reading.read(first).value_or(""), "a = 1\n");
  EXPECT_EQ(reading.made(), 3u);

  fs::remove(first);
  fs::create_directories(first);
  auto refused = reading.read(first);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("not a regular file"), std::string::npos)
      << refused.error().display();
}

}  // namespace
}  // namespace larkspan::config
