// Repository identity: origin URL forms, the origin section of a Git configuration, and
// finding the repository of a folder (plain, nested folder, worktree).
#include "memory/repo_identity.hpp"

#include <gtest/gtest.h>

#include "base/support/crypto.hpp"
#include "memory_fixture.hpp"

namespace larkspan::memory {
namespace {

using larkspan::testing::TempHome;
using larkspan::testing::write_file;

TEST(RepoIdentity, UrlFormsOfOneRepositoryAgree) {
  // The plain https form is the reference the other spellings are compared with.
  const auto expected = identity_from_url("https://host/team/app");
  ASSERT_TRUE(expected);
  EXPECT_EQ(expected->repo, "host/team/app");
  // The slug is the identity with its separators turned into dashes, then a dash and the first
  // eight hex digits of the identity's SHA-256.
  EXPECT_EQ(expected->slug, "host-team-app-" + crypto::sha256_hex("host/team/app").substr(0, 8));
  // Letter case, user, password, port, a trailing slash and repeated ".git" endings must all drop
  // out. In the scp-like form the slash after the colon goes too.
  for (const std::string url :
       {"git@Host:Team/App.git", "https://user:pw@host:8443/team/app/", "ssh://git@host/team/app.git",
        "host:/team/app.git.git", "https://HOST/Team/App"}) {
    const auto identity = identity_from_url(url);
    ASSERT_TRUE(identity) << url;
    EXPECT_EQ(*identity, *expected) << url;
  }
  // These lack a path, a host or any separator between the two, so no identity can be formed.
  for (const std::string url : {"https://host", "https://host/", "no-colon-no-slash", "host:", ":team/app"})
    EXPECT_FALSE(identity_from_url(url)) << url;
}

TEST(RepoIdentity, SlugOfALongIdentityKeepsNinetySixCharacters) {
  const auto identity = identity_from_url("https://github.com/" + std::string(120, 'x'));
  ASSERT_TRUE(identity);
  // The identity has 131 characters. Its readable part is cut to 96, and the dash with eight hash
  // digits adds 9, giving 105.
  EXPECT_EQ(identity->slug.size(), 96u + 9u);
  EXPECT_TRUE(identity->slug.starts_with("github-com-xxx"));
}

TEST(RepoIdentity, OriginSectionRules) {
  // Spaces inside the brackets and the case of the key are tolerated, but the name "origin" must
  // match exactly. A url under another remote does not count, and an empty first url ends the
  // search even when a filled one follows.
  struct Case {
    std::string config;
    std::optional<std::string> url;
  } cases[] = {
      {"[remote \"origin\"]\n\turl = git@h:a/b\n", "git@h:a/b"},
      {"[ remote \"origin\" ]\n URL=https://h/a/b\n", "https://h/a/b"},
      {"[remote \"Origin\"]\n\turl = git@h:a/b\n", std::nullopt},
      {"[remote \"origin\"]\n\tfetch = x\n[remote \"up\"]\n\turl = git@h:a/b\n", std::nullopt},
      {"[remote \"origin\"]\n\turl =\n\turl = git@h:a/b\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_url_in_config(c.config), c.url) << c.config;
}

TEST(RepoIdentity, FindsTheRepositoryOfNestedFoldersAndWorktrees) {
  TempHome home;
  const auto main = home.path() / "main";
  testing::make_repo(main, "git@github.com:Team/App.git");
  std::filesystem::create_directories(main / "a" / "b" / "c");
  // The search climbs three levels from "c" before it meets the ".git" folder of "main".
  const auto nested = git_origin_url_read(main / "a" / "b" / "c");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->repo, "github.com/team/app");

  // A worktree: ".git" is a file pointing at .git/worktrees/x, whose commondir is "../..".
  const auto worktree = home.path() / "wt";
  write_file(worktree / ".git", "gitdir: " + (main / ".git" / "worktrees" / "x").string() + "\n");
  // The relative path is resolved from .git/worktrees/x, so two levels up is main/.git, where the
  // config with the origin lies.
  write_file(main / ".git" / "worktrees" / "x" / "commondir", "../..\n");
  const auto linked = git_origin_url_read(worktree);
  ASSERT_TRUE(linked);
  EXPECT_EQ(*linked, *nested);

  // This folder is a sibling of "main", so climbing from it must not come upon that repository.
  std::filesystem::create_directories(home.path() / "outside");
  EXPECT_FALSE(git_origin_url_read(home.path() / "outside"));
}

}  // namespace
}  // namespace larkspan::memory
