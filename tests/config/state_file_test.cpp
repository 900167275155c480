// The program's own state files through a chain of links: read from and saved to the regular
// file the chain ends at, the links left as they are; any other end is a file that cannot be
// read and that no save replaces.
#include "base/config/state_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/linked_state_file.hpp"
#include "support/temp_home.hpp"

namespace larkspan::config {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kCap = 1024 * 1024;

TEST(StateFile, AFileWithoutLinksIsReadAndSavedInPlace) {
  testing::TempHome home;
  const fs::path file = home.data_dir() / "state.json";
  auto missing = read_state_file(file, kCap);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  ASSERT_TRUE(write_state_file(file, "{}"));
  EXPECT_EQ(testing::read_file(file), "{}");
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto read = read_state_file(file, kCap);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, "{}");
}

TEST(StateFile, ALinkChainIsReadAndSavedThroughToARegularFileOnly) {
  testing::TempHome home;
  const fs::path file = home.data_dir() / "state.json";
  const fs::path elsewhere = home.path() / "dotfiles";
  for (const auto& end : testing::link_ends()) {
    SCOPED_TRACE(end.name);
    const fs::path target = testing::link_through_chain(file, elsewhere, end, R"({"old":true})");
    const auto first_link = fs::read_symlink(file);
    const auto before = testing::names_in(elsewhere / "real");

    auto read = read_state_file(file, kCap);
    const auto saved = write_state_file(file, R"({"new":true})");
    EXPECT_EQ(fs::read_symlink(file), first_link);
    EXPECT_EQ(fs::read_symlink(elsewhere / "state.json"), target);
    if (end.readable()) {
      ASSERT_TRUE(read);
      ASSERT_TRUE(*read);
      EXPECT_EQ(**read, R"({"old":true})");
      ASSERT_TRUE(saved) << saved.error().display();
      EXPECT_EQ(testing::read_file(target), R"({"new":true})");
      struct stat st {};
      ASSERT_EQ(::stat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(testing::names_in(elsewhere / "real"), before);  // no temporary file left
      EXPECT_EQ(testing::names_in(home.data_dir()), std::vector<std::string>{"state.json"});
      continue;
    }
    // Never a missing file: the link stands for one, and the error names it.
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message().find("the symbolic link " + file.string() + " leads there"),
              std::string::npos)
        << read.error().message();
    ASSERT_FALSE(saved);
    EXPECT_EQ(testing::names_in(elsewhere / "real"), before);
    EXPECT_EQ(testing::names_in(home.data_dir()), std::vector<std::string>{"state.json"});
    if (end.kind == testing::LinkEndKind::Nothing) {
      EXPECT_NE(saved.error().display().find("does not exist"), std::string::npos) << saved.error().display();
      EXPECT_FALSE(fs::exists(target));
      continue;
    }
    EXPECT_NE(saved.error().display().find("not a regular file"), std::string::npos)
        << saved.error().display();
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_FALSE(S_ISREG(st.st_mode));
  }
}

// A damaged file of the program's own is moved aside; a linked one is the user's file: a copy
// goes aside in the data folder, and the file stays where the links lead until a save.
TEST(StateFile, ADamagedFileIsMovedAsideAndALinkedOneCopied) {
  testing::TempHome home;
  const fs::path file = home.data_dir() / "state.json";
  testing::write_file(file, "{\"cut");
  std::error_code ec;
  fs::path aside = set_aside_damaged_state_file(file, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(aside.parent_path(), home.data_dir());
  EXPECT_TRUE(aside.filename().string().starts_with("state.json.corrupt-")) << aside;
  EXPECT_EQ(testing::read_file(aside), "{\"cut");
  EXPECT_FALSE(fs::exists(file));
  fs::remove(aside);

  const fs::path elsewhere = home.path() / "dotfiles";
  const fs::path target =
      testing::link_through_chain(file, elsewhere, testing::link_ends().front(), "{\"cut");
  aside = set_aside_damaged_state_file(file, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(aside.parent_path(), home.data_dir());
  EXPECT_TRUE(aside.filename().string().starts_with("state.json.corrupt-")) << aside;
  EXPECT_EQ(testing::read_file(aside), "{\"cut");
  struct stat st {};
  ASSERT_EQ(::lstat(aside.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testing::read_file(target), "{\"cut");
  EXPECT_TRUE(fs::is_symlink(file));
  ASSERT_TRUE(write_state_file(file, "{}"));
  EXPECT_EQ(testing::read_file(target), "{}");
  EXPECT_TRUE(fs::is_symlink(file));
}

// The copies beside `file`, by name.
std::vector<fs::path> copies_of(const fs::path& file) {
  std::vector<fs::path> copies;
  for (const auto& name : testing::names_in(file.parent_path())) {
    if (name.starts_with(file.filename().string() + ".corrupt-")) copies.push_back(file.parent_path() / name);
  }
  return copies;
}

// Damage found again and again within one second, and a new damage after the first was set
// aside: every damaged content keeps its own copy, none replaces another, and each is
// owner-only whatever mode the damaged file had.
TEST(StateFile, EveryDamageKeepsItsOwnOwnerOnlyCopy) {
  testing::TempHome home;
  const fs::path file = home.data_dir() / "state.json";
  std::vector<std::string> damages;
  for (int i = 0; i < 5; ++i) {
    damages.push_back("{\"cut" + std::to_string(i));
    testing::write_file(file, damages.back());
    fs::permissions(file, fs::perms(0644));
    std::error_code ec;
    const auto aside = set_aside_damaged_state_file(file, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(mode_of(aside), 0600u) << aside;
  }
  std::vector<std::string> kept;
  for (const auto& copy : copies_of(file)) kept.push_back(testing::read_file(copy));
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, damages);
}

// A damaged file reached through a link stays where the link leads until the next save, so
// every read finds it again: it is copied aside once, not at every read, and a new damage
// gets a copy of its own.
TEST(StateFile, ALinkedDamagedFileIsCopiedOnceForTheSameDamage) {
  testing::TempHome home;
  const fs::path file = home.data_dir() / "state.json";
  const fs::path target =
      testing::link_through_chain(file, home.path() / "dotfiles", testing::link_ends().front(), "{\"cut");
  fs::permissions(target, fs::perms(0644));
  std::error_code ec;
  for (int read = 0; read < 3; ++read) {
    (void)set_aside_damaged_state_file(file, ec);
    ASSERT_FALSE(ec) << ec.message();
    if (read == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the next second
  }
  auto copies = copies_of(file);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(testing::read_file(copies[0]), "{\"cut");
  EXPECT_EQ(mode_of(copies[0]), 0600u);
  EXPECT_EQ(mode_of(target), 0644u);  // the user's file is left as it is

  testing::write_file(target, "{\"cut again");
  const auto second = set_aside_damaged_state_file(file, ec);
  ASSERT_FALSE(ec) << ec.message();
  copies = copies_of(file);
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(testing::read_file(second), "{\"cut again");
  EXPECT_EQ(testing::read_file(copies[0] == second ? copies[1] : copies[0]), "{\"cut");
}

}  // namespace
}  // namespace larkspan::config
