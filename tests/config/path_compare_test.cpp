// Lexical containment and the home-folder test.
#include "base/config/path_compare.hpp"

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace larkspan::config {
namespace {

namespace fs = std::filesystem;

// Checks path comparison at two levels. The containment and normalising cases are plain strings
// whose folders need not exist, with drive letters, backslashes and mixed case among them. The
// home test needs real folders and a link in a temporary home, because one of its paths is home
// only once resolved.
TEST(PathIsSameOrInside, LexicalForms) {
  const struct {
    const char* base;
    const char* path;
    bool expected;
  } cases[] = {
      {"C:\\Data", "c:/data/x", true},
      {"C:\\Data", "C:\\Database", false},
      {"C:\\Data\\..\\Data", "C:\\Data", true},
      {"/home/u/.codex", "/home/u/.codex", true},
      {"/home/u/.codex", "/home/u/.codex/", true},
      {"/home/u/.codex/", "/home/u/.codex/config.toml", true},
      {"/home/u/.codex", "/home/u/.codex2", false},
      {"/home/u/.codex", "/home/u/.codex/../.ssh", false},
      {"/home/u/.codex", "/home/u/./.codex/./sessions", true},
      {"/home/u/.codex", "/home/U/.Codex/x", true},
      {"/", "/etc", true},
      {"/a/b", "/a", false},
      {"a", "a/b", true},
      {"a/..", "b", false},
      {"../x", "../x/y", true},
      {"", "/etc", false},
  };
  // Containment goes by whole components after dots are folded: "C:\Database" merely shares
  // letters with "C:\Data", and "/home/u/.codex/../.ssh" becomes "/home/u/.ssh", outside the base.
  // A base that folds to nothing, such as "a/..", does not contain "b".
  for (const auto& c : cases) {
    EXPECT_EQ(path_is_same_or_inside(c.base, c.path), c.expected) << c.base << " | " << c.path;
  }
}

TEST(NormalizeForCompare, Forms) {
  const struct {
    const char* path;
    const char* form;
  } cases[] = {
      {"/A/./b/../C/", "/a/c"},  {"x/../../y", "../y"}, {"../..", "../.."}, {"/", "/"},
      {"C:\\Data\\", "c:/data"},
  };
  // In "x/../../y" the first ".." cancels "x" and the second has nothing left to cancel, so it
  // stays: "../y".
  for (const auto& c : cases) EXPECT_EQ(normalize_for_compare(c.path), c.form) << c.path;
}

TEST(PathIsHomeDir, WrittenAndResolvedForms) {
  testing::TempHome home;
  const fs::path h = home.path();
  fs::create_directories(h / "work");
  // No folding of the text turns work/to-home into the home path, so this case passes only if
  // links are resolved.
  fs::create_directory_symlink(h, h / "work" / "to-home");
  const struct {
    fs::path path;
    bool expected;
  } cases[] = {
      {h, true},
      {h.string() + "/", true},
      {h / ".", true},
      {h / "work" / "..", true},
      {h / "work" / "to-home", true},
      {h / "work", false},
      {h.parent_path(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_is_home_dir(c.path), c.expected) << c.path;
}

}  // namespace
}  // namespace larkspan::config
