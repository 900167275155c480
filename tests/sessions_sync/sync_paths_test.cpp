// The device-name and sync-root checks, this computer's default device name, the
// settings resolved into a pass's inputs, and which folders of the sync root are
// other devices.
#include "sessions/sync/sync_paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "sessions/sync/session_files.hpp"
#include "sync_fixture.hpp"

namespace larkspan::sessions::sync {
namespace {

using larkspan::testing::ScopedEnv;

TEST(SyncPaths, DeviceNames) {
  // Spaces are refused only at the ends, so "Büro PC" passes. The byte cases cover DEL, U+0085 (a
  // control character that is two bytes in UTF-8) and 0xff, which no valid UTF-8 text contains.
  const std::pair<std::string, bool> cases[] = {
      {"laptop", true},   {"Büro PC", true},     {"", false},        {" laptop", false}, {"laptop ", false},
      {".hidden", false}, {"a/b", false},        {"a\\b", false},    {"c:d", false},     {"tab\there", false},
      {"del\x7f", false}, {"c1\xc2\x85", false}, {"bad\xff", false},
  };
  for (const auto& [name, valid] : cases) {
    const auto checked = validate_device_name(name);
    EXPECT_EQ(checked.has_value(), valid) << name;
    if (!checked) {
      EXPECT_EQ(checked.error().display(), "device_name_invalid");
    }
  }
}

TEST(SyncPaths, SyncRoots) {
  SyncFixture f;
  // Blank roots count as valid. A ".." is refused even where the resolved path would stay inside
  // the home, and so are the sessions folder and whatever lies below it, also when written with
  // "~".
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"   ", true},
      {"~/Dropbox/CodexSync", true},
      {"~\\Dropbox\\CodexSync", true},
      {(f.home.path() / "share").string(), true},
      {"relative/folder", false},
      {"~/a/../b", false},
      {(f.home.path() / "x" / ".." / "y").string(), false},
      {"/", false},
      {"C:\\", false},
      {"C:", false},
      {"\\\\server\\share", false},
      {f.sessions().string(), false},
      {(f.sessions() / "2025" / "sync").string(), false},
      {"~/.codex/sessions/inside", false},
  };
  for (const auto& [root, valid] : cases) {
    const auto checked = validate_sync_root(root);
    EXPECT_EQ(checked.has_value(), valid) << root;
    if (!checked) {
      EXPECT_EQ(checked.error().display(), "sync_root_invalid");
    }
  }
  // A backslash after "~" separates folders just as a slash does.
  EXPECT_EQ(expand_home("~\\Dropbox"), f.home.path() / "Dropbox");
  EXPECT_EQ(expand_home("~"), f.home.path());
}

TEST(SyncPaths, TheComputersName) {
  // White space is trimmed before the name is checked, since validate_device_name refuses "
  // studio  " as it stands. A name still unusable after that gives "Mac".
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"studio", "studio"}, {"  studio  ", "studio"}, {"studio.local", "studio"},
      {".local", "Mac"},    {".hidden", "Mac"},       {"a:b", "Mac"},
  };
  for (const auto& [computer, expected] : cases) {
    ScopedEnv env("COMPUTERNAME", computer);
    EXPECT_EQ(device_name(), expected) << computer.value_or("<unset>");
  }
  ScopedEnv unset("COMPUTERNAME", std::nullopt);
  // One byte less than the buffer is offered, so the last zero stays and ends the string whatever
  // the host name's length.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  std::string expected = host;
  // The expected name depends on the machine, so it is worked out here: "studio.local" has 12
  // characters and keeps 6, while a bare ".local" becomes empty and turns into "Mac" below.
  if (expected.size() > 5 && expected.ends_with(".local")) expected.resize(expected.size() - 6);
  if (!validate_device_name(expected)) expected = "Mac";
  EXPECT_EQ(device_name(), expected);
}

TEST(SyncPaths, SettingsResolveIntoThePassInputs) {
  SyncFixture f;
  CodexSessionSyncSettings settings;
  settings.sync_root_dir = " ~/Drive ";
  settings.device_name = " desk ";
  settings.device_id = " id-1 ";
  settings.install_remote = false;
  auto context = resolve_sync_root(settings);
  EXPECT_EQ(context.sessions_dir, f.sessions());
  EXPECT_EQ(context.sync_root, f.home.path() / "Drive");
  EXPECT_EQ(context.device_name, "desk");
  EXPECT_EQ(context.device_id, "id-1");
  EXPECT_FALSE(context.receive);

  settings.sync_root_dir = "relative";  // stored by other means: the default is used
  // An empty name falls back to the computer's name, which the fixture sets to "laptop" through
  // COMPUTERNAME.
  settings.device_name = "";
  context = resolve_sync_root(settings);
  EXPECT_EQ(context.sync_root, f.root());
  EXPECT_EQ(context.device_name, "laptop");

  // CODEX_HOME takes the place of ~/.codex, without its surrounding spaces, and "sessions" is
  // appended to it.
  ScopedEnv codex_home("CODEX_HOME", "  " + (f.home.path() / "codex-elsewhere").string() + " ");
  EXPECT_EQ(codex_sessions_dir(), f.home.path() / "codex-elsewhere" / "sessions");
}

TEST(SyncPaths, DeviceFoldersAreTheVisibleFoldersInNameOrder) {
  SyncFixture f;
  std::filesystem::create_directories(f.root() / ".git");
  std::filesystem::create_directories(f.root() / "deviceB");
  std::filesystem::create_directories(f.root() / "deviceA");
  f.write(f.root() / "deviceC", "a file");
  std::filesystem::create_directories(f.home.path() / "elsewhere");
  // The link leads to a real folder, so a check that followed links would wrongly list deviceL as
  // a third device.
  std::filesystem::create_directory_symlink(f.home.path() / "elsewhere", f.root() / "deviceL");
  const auto found = device_folders(f.root());
  ASSERT_EQ(found.size(), 2U);
  EXPECT_EQ(found[0].filename(), "deviceA");
  EXPECT_EQ(found[1].filename(), "deviceB");
  // A missing root gives an empty list, not an exception.
  EXPECT_TRUE(device_folders(f.home.path() / "missing").empty());
}

TEST(SyncPaths, CanonicalFormsOfMissingPaths) {
  SyncFixture f;
  std::filesystem::create_directories(f.home.path() / "real");
  std::filesystem::create_directory_symlink(f.home.path() / "real", f.home.path() / "link");
  // The temporary home may itself be reached through a link, so the expected path starts from its
  // canonical form.
  const auto canonical_home = std::filesystem::canonical(f.home.path());
  // The existing part is resolved through the link and the missing "a/b" is appended;
  // std::filesystem::canonical would fail on the whole path.
  EXPECT_EQ(canonicalize_lenient(f.home.path() / "link" / "a" / "b"), canonical_home / "real" / "a" / "b");
  // With no existing part to resolve, a relative path comes back as given, not made absolute.
  EXPECT_EQ(canonicalize_lenient("relative/missing"), std::filesystem::path("relative/missing"));
}

}  // namespace
}  // namespace larkspan::sessions::sync
