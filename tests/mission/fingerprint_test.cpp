// The folder fingerprint over a real Git repository: what changes the state text, the
// rename entries, the cap on listed paths, and folders without a repository.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "mission/check_fingerprint.hpp"
#include "support/temp_home.hpp"

namespace larkspan::mission::check {
namespace {

namespace fs = std::filesystem;

struct Repo {
  testing::TempHome home;
  fs::path dir = home.path() / "repo";
  Repo() {
    fs::create_directories(dir);
    git("init -q");
    git("config user.email t@example.com");
    git("config user.name t");
    testing::write_file(dir / "a.txt", "a\n");
    git("add a.txt");
    git("commit -q -m one");
  }
  void git(const std::string& args) const {
    const std::string command = "git -C '" + dir.string() + "' " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << args;
  }
  std::optional<Fingerprint> print(std::string goal = "g", std::string command = "make") const {
    return folder_fingerprint_blocking(dir.string(), goal, command);
  }
};

TEST(MissionFingerprint, StateFollowsTheRepository) {
  Repo repo;
  const auto clean = repo.print();
  ASSERT_TRUE(clean);
  EXPECT_TRUE(clean->changed.empty());
  EXPECT_TRUE(clean->state.starts_with("g:"));
  EXPECT_TRUE(clean->state.ends_with(":make"));
  EXPECT_EQ(clean->state.size(), 2 + 64 + 5);
  EXPECT_EQ(repo.print()->state, clean->state);
  EXPECT_NE(repo.print("h")->state, clean->state);
  EXPECT_NE(repo.print("g", "make test")->state, clean->state);

  testing::write_file(repo.dir / "a.txt", "b\n");
  const auto edited = repo.print();
  EXPECT_NE(edited->state, clean->state);
  EXPECT_EQ(edited->changed, std::vector<std::string>{"a.txt"});
  // Only the modification time of a listed file changes.
  fs::last_write_time(repo.dir / "a.txt", fs::last_write_time(repo.dir / "a.txt") + std::chrono::seconds(5));
  EXPECT_NE(repo.print()->state, edited->state);
  // An ignored file changes nothing.
  const auto before_ignored = repo.print()->state;
  testing::write_file(repo.dir / ".git/info/exclude", "ignored.txt\n");
  testing::write_file(repo.dir / "ignored.txt", "x");
  EXPECT_EQ(repo.print()->state, before_ignored);
}

TEST(MissionFingerprint, RenamesAndTheCap) {
  Repo repo;
  testing::write_file(repo.dir / "b", "bbbb\n");
  repo.git("add b");
  repo.git("commit -q -m two");
  repo.git("mv b renamed.txt");
  const auto renamed = repo.print();
  ASSERT_TRUE(renamed);
  // The old path "b" (shorter than an entry) is passed over, not listed.
  EXPECT_EQ(renamed->changed, std::vector<std::string>{"renamed.txt"});

  for (int i = 0; i < 250; ++i) testing::write_file(repo.dir / ("n" + std::to_string(1000 + i)), "x");
  const auto many = repo.print();
  EXPECT_EQ(many->changed.size(), kMaxChangedPaths);
  testing::write_file(repo.dir / "n1249", "changed");
  EXPECT_NE(repo.print()->state, many->state);  // the digest covers the entries beyond the cap
}

TEST(MissionFingerprint, NoRepositoryNoFingerprint) {
  testing::TempHome home;
  EXPECT_FALSE(folder_fingerprint_blocking(home.path().string(), "g", "make"));
  EXPECT_FALSE(git_state((home.path() / "missing").string(), {"status"}));
}

}  // namespace
}  // namespace larkspan::mission::check
