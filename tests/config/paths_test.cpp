// Home folder resolution, the data folder and its shared file names.
#include "base/config/paths.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/config/crash_log_paths.hpp"
#include "base/config/data_dir_check.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::config {
namespace {

namespace fs = std::filesystem;

using testing::ScopedEnv;

// Checks where the program's folders lie and how they are made. The first tests steer the home
// lookup through environment variables and an override of the data folder, then compare the paths
// built from it. Later ones create real folders and files in a temporary home and read their modes
// back. The override, the umask and the recorded crash log folder outlive a single call, so the
// tests that change them depend on the order of their steps.
struct HomeCase {
  const char* label;
  std::optional<std::string> larkspan;
  std::optional<std::string> fennick;
  std::optional<std::string> home;
  std::string expected;
};

TEST(HomeDir, ResolvesTestHomesThenProfile) {
  // A value that is blank after trimming, or is not valid UTF-8, counts as unset and the next
  // variable is tried: "/t/\xff" falls through to HOME. Trimming covers Unicode blanks such as
  // U+3000 and U+00A0, not just ASCII ones.
  const HomeCase cases[] = {
      {"larkspan wins", "/t/lark", "/t/fen", "/h", "/t/lark"},
      {"blank larkspan falls to fennick", "   ", "/t/fen", "/h", "/t/fen"},
      {"surrounding blanks trimmed", "  /t/lark \t", std::nullopt, "/h", "/t/lark"},
      {"unicode blanks trimmed", "\u3000/t/lark\u00a0", std::nullopt, "/h", "/t/lark"},
      {"invalid utf-8 ignored", "/t/\xff", std::nullopt, "/h", "/h"},
      {"both blank use profile", "", " ", "/h", "/h"},
      {"unset use profile", std::nullopt, std::nullopt, "/h/me", "/h/me"},
  };
  for (const auto& c : cases) {
    ScopedEnv a("LARKSPAN_TEST_HOME", c.larkspan);
    ScopedEnv b("FENNICK_TEST_HOME", c.fennick);
    ScopedEnv h("HOME", c.home);
    EXPECT_EQ(get_home_dir(), fs::path(c.expected)) << c.label;
  }
}

TEST(DataDir, UnderHomeUnlessOverridden) {
  testing::TempHome home;
  EXPECT_EQ(get_app_config_dir(), home.path() / ".lk-dev");
  EXPECT_EQ(get_app_config_path(), home.path() / ".lk-dev" / "config.json");
  EXPECT_EQ(get_database_path(), home.path() / ".lk-dev" / "lk-dev.db");
  EXPECT_FALSE(fs::exists(home.data_dir())) << "looking the folder up must not create it";

  // The override stands for the data folder itself: no ".lk-dev" is added below it, so the
  // database is expected directly in "elsewhere".
  set_app_config_dir_override(home.path() / "elsewhere");
  EXPECT_EQ(get_app_config_dir(), home.path() / "elsewhere");
  EXPECT_EQ(get_database_path(), home.path() / "elsewhere" / "lk-dev.db");
  // Passing nullopt clears the override. Without this the folder set above would still answer the
  // later lookups.
  set_app_config_dir_override(std::nullopt);
  EXPECT_EQ(get_app_config_dir(), home.path() / ".lk-dev");
}

TEST(DataDir, RecognisesTheCurrentFolderWithoutBuildingIt) {
  const struct {
    const char* label;
    std::optional<std::string> larkspan;
    std::optional<std::string> home;
  } homes[] = {
      {"test home", "/t/lark", "/h"},
      {"test home with blanks", "  /t/lark \t", "/h"},
      {"test home ending in a separator", "/t/lark/", "/h"},
      {"profile", std::nullopt, "/h/me"},
      {"profile ending in a separator", std::nullopt, "/h/me/"},
      {"root profile", std::nullopt, "/"},
      {"relative profile", std::nullopt, "here"},
  };
  // Near misses of the real folder: a closing separator, a longer name, a missing separator,
  // folders under other homes, and the empty path.
  const char* others[] = {"/t/lark/.lk-dev/", "/t/lark/.lk-dev2", "/t/lark.lk-dev",
                          "/h/.lk-dev",       "/t/.lk-dev",       ""};
  for (const auto& c : homes) {
    ScopedEnv a("LARKSPAN_TEST_HOME", c.larkspan);
    ScopedEnv b("FENNICK_TEST_HOME", std::nullopt);
    ScopedEnv h("HOME", c.home);
    // The expected folder comes from the function that builds it, so the recogniser is held to the
    // same answer for each spelling of the home.
    const fs::path current = get_app_config_dir();
    EXPECT_TRUE(is_app_config_dir(current)) << c.label << ": " << current;
    for (const char* other : others) {
      // The comparison is on the spelled text. With "/t/lark/.lk-dev" as the current folder,
      // "/t/lark/.lk-dev/" is therefore another path and must not be recognised.
      if (fs::path(other).native() == current.native()) continue;
      EXPECT_FALSE(is_app_config_dir(other)) << c.label << ": " << other;
    }
    // While an override is set it alone is the data folder, and the one derived from the home must
    // stop matching.
    set_app_config_dir_override(fs::path("/o/data"));
    EXPECT_TRUE(is_app_config_dir("/o/data")) << c.label;
    EXPECT_FALSE(is_app_config_dir(current)) << c.label;
    set_app_config_dir_override(std::nullopt);
    EXPECT_FALSE(is_app_config_dir("/o/data")) << c.label;
  }
}

TEST(PathWithSuffix, AppendsToLastComponent) {
  const struct {
    const char* path;
    const char* suffix;
    const char* expected;
  } cases[] = {
      {"/d/lk-dev.db", "-wal", "/d/lk-dev.db-wal"},
      {"/d/lk-dev.db", "-journal", "/d/lk-dev.db-journal"},
      {"lk-dev.db", "-shm", "lk-dev.db-shm"},
      {"/d/folder/", ".bak", "/d/folder.bak"},
  };
  // For "/d/folder/" the suffix belongs to the folder's name. Adding it to the raw text would give
  // "/d/folder/.bak", an entry inside the folder.
  for (const auto& c : cases) EXPECT_EQ(path_with_suffix(c.path, c.suffix), fs::path(c.expected)) << c.path;
}

TEST(EnsureDir, CreatesParentsAndReportsFiles) {
  testing::TempHome home;
  const fs::path deep = home.path() / "a" / "b" / "c";
  ASSERT_TRUE(ensure_dir(deep).has_value());
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(ensure_dir(deep).has_value()) << "an existing folder is success";
  // Joining an empty component leaves a closing separator, so the last component of this path is
  // empty.
  EXPECT_TRUE(ensure_dir(home.path() / "trailing" / "").has_value());
  EXPECT_TRUE(fs::is_directory(home.path() / "trailing"));

  testing::write_file(home.path() / "file", "x");
  // A regular file stands where a parent folder is needed. The error is expected to name the
  // folder asked for, not the file in the way.
  const auto blocked = ensure_dir(home.path() / "file" / "sub");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind, AppErrorKind::Io);
  EXPECT_EQ(blocked.error().path, (home.path() / "file" / "sub").string());
}

// A failed stat gives 0, which matches none of the expected modes. The mask 07777 keeps the
// setuid, setgid and sticky bits, so an unexpected one also fails the comparison.
unsigned folder_mode(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Every folder the maker makes is 0700 whatever the umask (0000 too, and one that takes the
// owner's own bits); one where the user chose to save takes the umask; an existing folder
// keeps the mode it had.
TEST(EnsureDir, FoldersItMakesAreOwnerOnlyWhateverTheUmask) {
  // Under umask 0277 a plain mkdir with 0700 would give 0500, a folder its owner cannot write to,
  // yet 0700 is expected. For UserChosen the umask applies as usual: 0777 without 022 is 0755.
  const struct {
    mode_t mask;
    FileAccess access;
    unsigned made;
  } cases[] = {
      {022, FileAccess::OwnerOnly, 0700},  {000, FileAccess::OwnerOnly, 0700},
      {077, FileAccess::OwnerOnly, 0700},  {0277, FileAccess::OwnerOnly, 0700},
      {022, FileAccess::UserChosen, 0755}, {000, FileAccess::UserChosen, 0777},
  };
  for (const auto& c : cases) {
    testing::TempHome home;
    const fs::path kept = home.path() / "kept";
    fs::create_directory(kept);
    ::chmod(kept.c_str(), 0750);
    // The umask belongs to the whole process. It is put back right after the call and before any
    // assertion, since a failed ASSERT leaves the test at once and would keep the changed mask for
    // later tests.
    const mode_t before = ::umask(c.mask);
    const auto made = ensure_dir(kept / "x" / "y", c.access);
    ::umask(before);
    const std::string label = fmt::format("umask {:03o}, access {}", c.mask, static_cast<int>(c.access));
    ASSERT_TRUE(made.has_value()) << label << ": " << made.error().display();
    EXPECT_EQ(folder_mode(kept), 0750u) << label;
    EXPECT_EQ(folder_mode(kept / "x"), c.made) << label;
    EXPECT_EQ(folder_mode(kept / "x" / "y"), c.made) << label;
  }
}

TEST(RestrictFileAccess, OwnerOnlyForFilesAndFolders) {
  testing::TempHome home;
  const fs::path file = home.path() / "secret.json";
  const fs::path folder = home.path() / "private";
  testing::write_file(file, "{}");
  fs::create_directory(folder);
  // Both start fully open, so the modes read at the end can only come from the restricting calls.
  fs::permissions(file, fs::perms::all);
  fs::permissions(folder, fs::perms::all);
  fs::create_symlink(file, home.path() / "link");

  EXPECT_TRUE(restrict_file_access(file).has_value());
  EXPECT_TRUE(restrict_file_access(folder).has_value());
  EXPECT_TRUE(restrict_file_access(home.path() / "link").has_value());
  EXPECT_TRUE(restrict_file_access(home.path() / "missing").has_value()) << "always success";

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // A folder keeps the owner's execute bit, without which its entries could not be reached; the
  // file above ends at 0600.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(CrashLogPaths, ProfileUntilRecordedThenFixed) {
  testing::TempHome home;
  // The profile is a subfolder of the test home, so the two candidate answers differ and the
  // checks show which one was used.
  ScopedEnv profile("HOME", home.path().string() + "/profile");
  // The test home does not apply before start-up records the data folder.
  EXPECT_EQ(crash_log::get_log_base_dir(), home.path() / "profile" / ".lk-dev");
  EXPECT_EQ(crash_log::get_log_dir(), home.path() / "profile" / ".lk-dev" / "logs");

  // The first recording in the process is the one that holds, so the profile checks above must run
  // before it. The second call returns false and leaves the first folder in place.
  EXPECT_TRUE(crash_log::set_log_base_dir(home.path() / "data"));
  EXPECT_FALSE(crash_log::set_log_base_dir(home.path() / "other")) << "set once";
  EXPECT_EQ(crash_log::get_log_base_dir(), home.path() / "data");
  EXPECT_EQ(crash_log::get_log_dir(), home.path() / "data" / "logs");
}

}  // namespace
}  // namespace larkspan::config
