// Team memory collection from a MEMORY.md fixture: sections, continuation lines, metadata,
// folder hints, repositories, de-duplication, caps and ordering.
#include "memory/collect.hpp"

#include <gtest/gtest.h>

#include "memory/repo_identity.hpp"
#include "memory_fixture.hpp"

namespace larkspan::memory {
namespace {

using larkspan::testing::TempHome;
namespace fs = std::filesystem;

// Gives each test its own home with two repositories, app and lib, and a folder without one,
// plain. Tests write MEMORY.md themselves, so a test that skips this step exercises the missing
// file.
class Collection : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two remotes differ in form (SSH with capitals, HTTPS in lower case), yet both are
    // expected back as host/owner/name in lower case, such as github.com/team/app.
    testing::make_repo(app(), "git@github.com:Team/App.git");
    testing::make_repo(lib(), "https://github.com/team/lib.git");
    fs::create_directories(app() / "core");
    fs::create_directories(plain());
  }
  fs::path app() const { return home.path() / "work" / "app"; }
  fs::path lib() const { return home.path() / "work" / "lib"; }
  fs::path plain() const { return home.path() / "work" / "plain"; }
  // A failed collection is recorded as a test failure and turned into an empty result, so the
  // calling test runs on. A test that expects the error has to call collect_notes itself.
  CollectionResult collect() {
    auto result = collect::collect_notes(home.path() / ".codex", home.path());
    EXPECT_TRUE(result) << result.error();
    return result.value_or(CollectionResult{});
  }
  // The pointer leads into the result passed in, so that result must stay alive while it is used.
  // It is null when no repository has the name; check before dereferencing.
  const CollectedRepo* repo(const CollectionResult& result, std::string_view name) {
    for (const auto& r : result.repos)
      if (r.repo == name) return &r;
    return nullptr;
  }
  std::vector<std::string> texts(const CollectedRepo& repo) {
    std::vector<std::string> out;
    for (const auto& e : repo.entries) out.push_back(e.text);
    return out;
  }
  TempHome home;
};

// No MEMORY.md is a success with nothing in it, unlike a file that exists but cannot be read,
// which is an error.
TEST_F(Collection, MissingFileIsAnEmptyCollection) {
  const auto result = collect();
  EXPECT_EQ(result.groups_total, 0u);
  EXPECT_TRUE(result.repos.empty());
  EXPECT_EQ(result.skipped_dirs, 0u);
  EXPECT_TRUE(result.generated_at.ends_with("+00:00"));
}

TEST_F(Collection, ReadsSectionsAndPlacesNotesInRepositories) {
  // Each odd line here stands for one rule: a bullet before the first group, a continuation line
  // with a task suffix, an applies_to between bullets, a bullet too short to keep, a secret, an
  // unrecognised heading, and a repeat in different case.
  testing::write_memory(home.path(),
                        "# Notes before any group\n- ignored\n"
                        "# Task Group: Build the app at " +
                            app().string() +
                            "\n"
                            "scope: build\n"
                            "applies_to: cwd=" +
                            app().string() +
                            "; reuse_rule=same repo\n"
                            "## Reusable Knowledge\n"
                            "- Use the lint script\n"
                            "  continues here [Task 2, 5]\n"
                            "applies_to: " +
                            lib().string() +
                            "\n"
                            "- See [docs] for the release steps\n"
                            "* use x\n"
                            "- Token sk-abcdefghijklmnopqrst must stay out\n"
                            "## Notes\n"
                            "- hidden after a short heading\n"
                            "### Failures and how to do differently\n"
                            "- Forgetting to run the migrations breaks start-up\n"
                            "- use the lint script continues here\n"
                            "## User preferences\n"
                            "- I like tabs\n- Short answers\n"
                            "# Task Group: Preferences only\n"
                            "applies_to: " +
                            plain().string() +
                            "\n"
                            "## User preferences\n- dark theme\n"
                            "# Task Group: Two folders, one library\n"
                            "applies_to: " +
                            home.path().string() +
                            "/work, lib, tools/x, (plain)\n"
                            "## Reusable knowledge\n- Library builds need the vendored headers\n");
  const auto result = collect();
  // The bullet under the first heading belongs to no group and is counted nowhere.
  EXPECT_EQ(result.groups_total, 3u);
  // Two preferences in the first group and one in the second. They are counted but never become
  // entries.
  EXPECT_EQ(result.preferences_excluded, 3u);
  // The second group holds nothing but a preference, so it adds to the total and not to the
  // matches.
  EXPECT_EQ(result.groups_matched, 2u);

  const auto* app_repo = repo(result, "github.com/team/app");
  ASSERT_NE(app_repo, nullptr);
  EXPECT_EQ(app_repo->local_dirs, (std::vector<std::string>{"~/work/app"}));
  const auto app_texts = texts(*app_repo);
  // Four notes survive: "use x", the bullet under "Notes" and the lower-case repeat of the first
  // note are gone.
  ASSERT_EQ(app_texts.size(), 4u);
  // The continuation line is joined with one space and the trailing "[Task 2, 5]" is cut off. The
  // next note shows that brackets inside a sentence stay.
  EXPECT_EQ(app_texts[0], "Use the lint script continues here");
  EXPECT_EQ(app_texts[1], "See [docs] for the release steps");
  // The note itself is kept; just the token is taken out of its text.
  EXPECT_EQ(app_texts[2].find("sk-abcdefghijklmnopqrst"), std::string::npos);
  EXPECT_EQ(app_texts[3], "Forgetting to run the migrations breaks start-up");
  EXPECT_EQ(app_repo->entries[3].kind, EntryKind::Failure);
  EXPECT_EQ(app_repo->entries[0].group, "Build the app at ~/work/app");
  // The id derives from the cleaned text, after joining and cutting, not from the raw lines of the
  // file.
  EXPECT_EQ(app_repo->entries[0].id, collect::entry_id("Use the lint script continues here"));

  // The third group names the work folder (no repository), lib and plain inside it; "tools/x" is skipped.
  const auto* lib_repo = repo(result, "github.com/team/lib");
  ASSERT_NE(lib_repo, nullptr);
  // A single note shows that the applies_to line among the first group's bullets did not assign
  // any of them to lib.
  EXPECT_EQ(texts(*lib_repo), (std::vector<std::string>{"Library builds need the vendored headers"}));
  // The bare names lib and plain are resolved inside the absolute folder listed before them. Two
  // groups name plain, yet it appears once.
  EXPECT_EQ(result.skipped_examples, (std::vector<std::string>{"~/work", "~/work/plain"}));
  EXPECT_EQ(result.skipped_dirs, 2u);
  // 4 entries before 1: most entries first.
  EXPECT_EQ(result.repos.front().repo, "github.com/team/app");
}

TEST_F(Collection, CapsAndCuts) {
  std::string memory = "# Task Group: big\napplies_to: " + app().string() + "\n## Reusable knowledge\n";
  memory += "- " + std::string(1300, 'n') + "\n";
  // With the long note above this makes 451 notes for one repository, 51 over the cap of 400.
  for (int i = 0; i < 450; ++i) memory += "- note number " + std::to_string(i) + " is long enough\n";
  testing::write_memory(home.path(), memory);
  const auto result = collect();
  ASSERT_EQ(result.repos.size(), 1u);
  const auto& entries = result.repos[0].entries;
  EXPECT_EQ(entries.size(), 400u);
  // 1300 characters are cut to 1200 and an ellipsis is added. The long note is still first, so the
  // cap drops notes from the end.
  EXPECT_EQ(entries[0].text, std::string(1200, 'n') + "\u2026");
  // The id is taken from the cut text, so it can be recomputed from what is shown.
  EXPECT_EQ(entries[0].id, collect::entry_id(entries[0].text));
}

TEST_F(Collection, EqualCountsAreOrderedByRepository) {
  testing::make_repo(home.path() / "z", "git@h:z/z");
  testing::make_repo(home.path() / "y", "git@h:y/y");
  testing::make_repo(home.path() / "x", "git@h:x/x");
  std::string memory;
  // z stands before x in the file and both have three notes, so keeping file order for ties would
  // fail here. y comes first by its count of five.
  const std::pair<std::string, int> groups[] = {{"z", 3}, {"y", 5}, {"x", 3}};
  for (const auto& [name, count] : groups) {
    memory += "# Task Group: " + name + "\napplies_to: " + (home.path() / name).string() +
              "\n## Reusable knowledge\n";
    for (int i = 0; i < count; ++i) memory += "- " + name + " fact number " + std::to_string(i) + "\n";
  }
  testing::write_memory(home.path(), memory);
  const auto result = collect();
  ASSERT_EQ(result.repos.size(), 3u);
  EXPECT_EQ(result.repos[0].repo, "h/y/y");
  EXPECT_EQ(result.repos[1].repo, "h/x/x");
  EXPECT_EQ(result.repos[2].repo, "h/z/z");
}

// The error has to name the full path after "read ", so the user can tell which file is at fault.
TEST_F(Collection, UnreadableFileFails) {
  fs::create_directories(home.path() / ".codex" / "memories" /
                         "MEMORY.md");  // a folder cannot be read as text
  // Calls collect_notes directly because the fixture's collect() would report the expected error
  // as a failure.
  auto result = collect::collect_notes(home.path() / ".codex", home.path());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("read " +
                                         (home.path() / ".codex" / "memories" / "MEMORY.md").string() + ": "))
      << result.error();
}

}  // namespace
}  // namespace larkspan::memory
