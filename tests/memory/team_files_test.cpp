// The team memory extension files: resource layout, unchanged files, authoritative
// deletion, listing and parsing, cited-path matching, and marking entries wrong.
#include "memory/team_files.hpp"

#include <gtest/gtest.h>

#include "memory/team_mark_wrong.hpp"
#include "memory_fixture.hpp"
#include "support/linked_state_file.hpp"
#include "support/log_capture.hpp"

namespace larkspan::memory::team {
namespace {

using larkspan::testing::read_file;
using larkspan::testing::TempHome;
using larkspan::testing::write_file;
namespace fs = std::filesystem;

// The copies a damaged state file was set aside as, by name ("<file>.corrupt-<time>").
std::vector<fs::path> set_aside_copies(const fs::path& file) {
  // The time in a copy's name is not known beforehand, so the copies are found by the prefix
  // before it.
  std::vector<fs::path> copies;
  for (const auto& name : larkspan::testing::names_in(file.parent_path())) {
    if (name.starts_with(file.filename().string() + ".corrupt-")) copies.push_back(file.parent_path() / name);
  }
  return copies;
}

// Builds a resource of one contributor per entry. The text is stored as given while the id comes
// from `entry_id`, so tests can pass untidy text and see the writer clean it.
TeamResource resource(std::string slug, std::vector<std::pair<EntryKind, std::string>> entries) {
  TeamResource r{"github.com/team/app", std::move(slug), {}, 0};
  for (auto& [kind, text] : entries)
    r.entries.push_back(TeamEntry{collect::entry_id(text), text, "g", 1, kind});
  return r;
}

// The helpers resolve the program's paths inside the temporary home, so each test starts with
// empty Codex and data folders.
class TeamFiles : public ::testing::Test {
 protected:
  fs::path codex() const { return home.path() / ".codex"; }
  fs::path data() const { return home.data_dir(); }
  fs::path file(std::string_view slug) const { return resources_dir(codex()) / (std::string(slug) + ".md"); }
  TempHome home;
};

TEST_F(TeamFiles, ResourceFileLayout) {
  // The failure is passed first, but the knowledge section is written first. The double space and
  // the line break inside the text each become one space, which keeps a bullet on one line.
  auto r = resource("team-app", {{EntryKind::Failure, "Forgetting  the\nmigrations breaks it"},
                                 {EntryKind::Knowledge, "Run the lint script"}});
  r.repo = "  github.com/team/app  ";
  // The time is an argument, so the whole text can be compared. The repo name is trimmed and the
  // hint of 500 characters is cut to 400.
  EXPECT_EQ(resource_text(r, {"~/work/app", std::string(500, 'h')}, "2025-01-02T03:04:05+00:00"),
            "---\nrepo: github.com/team/app\ncwd_hints:\n  - ~/work/app\n  - " + std::string(400, 'h') +
                "\nupdated_at: 2025-01-02T03:04:05+00:00\nsource: larkspan team memory\n---\n\n"
                "# Team memory for github.com/team/app\n\n## Reusable knowledge\n\n- Run the lint script\n\n"
                "## Failures and how to do differently\n\n- Forgetting the migrations breaks it\n");
  // A section without entries gets no heading. The repo name of 250 characters is cut to 200 in
  // the front matter and in the title alike.
  auto failures_only = resource("x", {{EntryKind::Failure, "only a failure here"}});
  failures_only.repo = std::string(250, 'r');
  const auto text = resource_text(failures_only, {}, "T");
  EXPECT_EQ(text.find("## Reusable knowledge"), std::string::npos);
  EXPECT_NE(text.find("repo: " + std::string(200, 'r') + "\n"), std::string::npos);
  EXPECT_NE(text.find("# Team memory for " + std::string(200, 'r') + "\n"), std::string::npos);
}

TEST_F(TeamFiles, WritesInstructionsResourcesAndManifest) {
  const std::vector<TeamResource> first{
      resource("team-app", {{EntryKind::Knowledge, "Run the lint script"}}),
      resource("Bad_Slug", {{EntryKind::Knowledge, "never written here"}}),
      resource("team-lib", {{EntryKind::Knowledge, "Build with the vendored headers"}})};
  // The last argument makes the list authoritative: files of the program that are not in it are
  // deleted. The slug "Bad_Slug" is passed over without failing the write.
  ASSERT_TRUE(write_team_memory(codex(), data(), first, {{"team-app", {"~/work/app"}}}, true));
  EXPECT_TRUE(
      read_file(extension_dir(codex()) / "instructions.md")
          .starts_with("<!-- larkspan-team-instructions v1 -->\n# Larkspan Team Memory Instructions"));
  EXPECT_FALSE(fs::exists(file("Bad_Slug")));
  auto manifest = load_manifest(manifest_path(data()), resources_dir(codex()));
  // The manifest names only files that were written, so the refused slug is not in it.
  EXPECT_EQ(manifest.files, (std::vector<std::string>{"team-app.md", "team-lib.md"}));
  ASSERT_TRUE(manifest.updated_at);

  // The same resources again: files untouched (their time kept); an edited instructions body is kept.
  write_file(extension_dir(codex()) / "instructions.md", "<!-- larkspan-team-instructions v1 -->\nmine\n");
  const auto before = fs::last_write_time(file("team-app"));
  const auto text_before = read_file(file("team-app"));
  // The pause separates the two writes in time, so a rewrite would show as a changed modification
  // time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The repeated call passes the same entries and the same hints, since both are part of the
  // file's text.
  ASSERT_TRUE(write_team_memory(codex(), data(), first, {{"team-app", {"~/work/app"}}}, true));
  EXPECT_EQ(fs::last_write_time(file("team-app")), before);
  EXPECT_EQ(read_file(file("team-app")), text_before);
  // The version marker on the first line decides, not the body: v1 with other text below it is
  // left alone.
  EXPECT_EQ(read_file(extension_dir(codex()) / "instructions.md"),
            "<!-- larkspan-team-instructions v1 -->\nmine\n");
  // An older marker makes the next write put the current instructions back.
  write_file(extension_dir(codex()) / "instructions.md", "<!-- larkspan-team-instructions v0 -->\nold\n");

  // Not authoritative: the file no longer listed stays on disk and in the manifest.
  const std::vector<TeamResource> second{
      resource("team-app", {{EntryKind::Knowledge, "Run the lint script"}})};
  // With false, a resource absent from the list is not taken as withdrawn, so team-lib must
  // survive even though it is not passed.
  ASSERT_TRUE(write_team_memory(codex(), data(), second, {}, false));
  EXPECT_TRUE(fs::exists(file("team-lib")));
  EXPECT_EQ(load_manifest(manifest_path(data()), resources_dir(codex())).files,
            (std::vector<std::string>{"team-app.md", "team-lib.md"}));
  EXPECT_TRUE(read_file(extension_dir(codex()) / "instructions.md").find("v1 -->") != std::string::npos);

  // Authoritative: deleted and unlisted; names with a folder part or a leading dot are never deleted.
  write_file(resources_dir(codex()) / ".hidden.md", "x");
  // These two names are put into the manifest by hand, as entries that the deletion must not
  // follow although it takes its candidates from this list.
  Manifest odd = load_manifest(manifest_path(data()), resources_dir(codex()));
  odd.files.push_back(".hidden.md");
  odd.files.push_back("../escape.md");
  ASSERT_TRUE(write_manifest(manifest_path(data()), odd));
  // Seen from the resources folder, "../escape.md" is this file, so it would be lost if the name
  // were followed.
  write_file(extension_dir(codex()) / "escape.md", "keep me");
  ASSERT_TRUE(write_team_memory(codex(), data(), second, {}, true));
  EXPECT_FALSE(fs::exists(file("team-lib")));
  EXPECT_TRUE(fs::exists(resources_dir(codex()) / ".hidden.md"));
  EXPECT_TRUE(fs::exists(extension_dir(codex()) / "escape.md"));
  // The odd names leave the manifest as well, even though their files stay.
  EXPECT_EQ(load_manifest(manifest_path(data()), resources_dir(codex())).files,
            (std::vector<std::string>{"team-app.md"}));
}

TEST_F(TeamFiles, ListsAndParsesResources) {
  write_file(file("b-unmanaged"),
             "---\nrepo:  host/b \n---\n## Failures and how to do differently\n- fail one\n");
  // This file has no front matter, so its repo is empty. The two bullets without text are skipped,
  // and the short heading "## Failures" still marks its entries as failures, while "## Notes" does
  // not.
  write_file(file("a-managed"), "## Failures\n-  spaced bullet  \n-\n- \n## Notes\n- plain note\n");
  write_file(resources_dir(codex()) / "notes.txt", "- not listed");
  ASSERT_TRUE(
      write_manifest(manifest_path(data()), Manifest{{"b-unmanaged.md", "a-managed.md"}, std::nullopt}));
  Manifest just_b{{"b-unmanaged.md"}, std::nullopt};
  // The second manifest replaces the first. Despite its name, a-managed.md is therefore not
  // managed when the folder is listed.
  ASSERT_TRUE(write_manifest(manifest_path(data()), just_b));
  const auto listed = list_written_resources(codex(), data());
  // notes.txt is left out because only ".md" files are resources.
  ASSERT_EQ(listed.size(), 2u);
  // Managed files come first, ahead of the order by name.
  EXPECT_EQ(listed[0].file, "b-unmanaged.md");
  EXPECT_TRUE(listed[0].managed);
  EXPECT_EQ(listed[0].repo, "host/b");
  EXPECT_EQ(listed[1].slug, "a-managed");
  EXPECT_EQ(listed[1].repo, "");
  ASSERT_EQ(listed[1].entries.size(), 2u);
  EXPECT_EQ(listed[1].entries[0].text, "spaced bullet");
  EXPECT_EQ(listed[1].entries[0].line, 2u);
  EXPECT_TRUE(listed[1].entries[0].failure);
  EXPECT_FALSE(listed[1].entries[1].failure);
  EXPECT_TRUE(listed[1].modified.has_value());
}

TEST_F(TeamFiles, CitedPathMatching) {
  WrittenResource r;
  r.file = "app-1a2b3c4d.md";
  // The last part of the path must equal the file name, whether the separators are slashes or
  // backslashes.
  for (const std::string yes :
       {"app-1a2b3c4d.md", "resources/app-1a2b3c4d.md", "C:\\x\\resources\\app-1a2b3c4d.md"})
    EXPECT_TRUE(citation_report::entry_matches_path(r, yes)) << yes;
  // A longer name with the same ending, another letter case or a trailing slash is no match, so a
  // citation of a similarly named file is not credited.
  for (const std::string no :
       {"xapp-1a2b3c4d.md", "resources/xapp-1a2b3c4d.md", "App-1a2b3c4d.md", "app-1a2b3c4d.md/"})
    EXPECT_FALSE(citation_report::entry_matches_path(r, no)) << no;
}

TEST_F(TeamFiles, MarkWrongEditsSuppressionAndTheResourceFile) {
  const auto wrong = resource("team-app-1a2b3c4d", {{EntryKind::Knowledge, "This note is wrong"},
                                                    {EntryKind::Knowledge, "This note is right"}});
  ASSERT_TRUE(write_team_memory(codex(), data(), {wrong}, {}, true));
  // A second copy of the same bullet goes too.
  write_file(file("team-app-1a2b3c4d"), read_file(file("team-app-1a2b3c4d")) + "-   this  NOTE is wrong\n");
  // One id stands for both bullets, because letter case and spacing do not change it.
  const std::string id = collect::entry_id("This note is wrong");

  auto bad = mark_wrong(codex(), data(), "Team-App", id, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "memory.badSlug");
  // The slug is checked before anything is saved, so a refused mark leaves no suppression file.
  EXPECT_FALSE(fs::exists(suppressed_path(data())));

  const std::string before = read_file(file("team-app-1a2b3c4d"));
  ASSERT_TRUE(mark_wrong(codex(), data(), "team-app-1a2b3c4d", id, true));
  // Marking again succeeds and changes nothing: the id is listed once.
  ASSERT_TRUE(mark_wrong(codex(), data(), "team-app-1a2b3c4d", id, true));
  EXPECT_EQ(read_file(suppressed_path(data())), "{\n  \"team-app-1a2b3c4d\": [\n    \"" + id + "\"\n  ]\n}");
  // Only the two matching lines are taken out; everything else, the time in the front matter
  // included, must stay byte for byte.
  std::string expected = before;
  for (const std::string line : {"- This note is wrong\n", "-   this  NOTE is wrong\n"})
    expected.erase(expected.find(line), line.size());
  EXPECT_EQ(read_file(file("team-app-1a2b3c4d")), expected);

  // Marking the last entry deletes the file and unlists it; unmarking the last id empties the map.
  ASSERT_TRUE(
      mark_wrong(codex(), data(), "team-app-1a2b3c4d", collect::entry_id("This note is right"), true));
  // With its last bullet gone the resource has nothing to say, so the file and its manifest entry
  // go together.
  EXPECT_FALSE(fs::exists(file("team-app-1a2b3c4d")));
  EXPECT_TRUE(load_manifest(manifest_path(data()), resources_dir(codex())).files.empty());
  ASSERT_TRUE(mark_wrong(codex(), data(), "team-app-1a2b3c4d", id, false));
  ASSERT_TRUE(
      mark_wrong(codex(), data(), "team-app-1a2b3c4d", collect::entry_id("This note is right"), false));
  // A slug whose last id is unmarked is dropped as a key, instead of staying with an empty list.
  EXPECT_EQ(read_file(suppressed_path(data())), "{}");
  EXPECT_TRUE(load_suppressed(data()).empty());
}

TEST_F(TeamFiles, SuppressionFileReading) {
  // A list at the top, text that is no JSON and an id that is no string each give an empty map.
  for (const std::string text : {"[1,2]", "not json", "{\"a\":[1]}"}) {
    write_file(suppressed_path(data()), text);
    EXPECT_TRUE(load_suppressed(data()).empty()) << text;
  }
  write_file(suppressed_path(data()), R"({"Not_A_Slug":["abc"]})");
  // The reader does not check the form of slugs or ids.
  EXPECT_EQ(load_suppressed(data()).at("Not_A_Slug"), std::vector<std::string>{"abc"});
}

// A write cut off midway leaves a suppression file that does not parse: it is set aside and
// told, never dropped silently, and the next mark starts a new file beside the copy.
TEST_F(TeamFiles, ADamagedSuppressionFileIsSetAsideAndTold) {
  const std::string id = collect::entry_id("This note is wrong");
  // The text ends inside the id's string, with quote, list and object still open, so it cannot
  // parse.
  const std::string cut = "{\n  \"team-app\": [\n    \"" + id.substr(0, 5);
  write_file(suppressed_path(data()), cut);
  // The capture has to start before the load, because loading is what sets the file aside and logs
  // it.
  larkspan::testing::LogCapture log;
  EXPECT_TRUE(load_suppressed(data()).empty());
  const auto copies = set_aside_copies(suppressed_path(data()));
  ASSERT_EQ(copies.size(), 1u) << log.text();
  EXPECT_EQ(read_file(copies[0]), cut);
  // The damaged file is moved, not copied, which leaves the path free for the next mark.
  EXPECT_FALSE(fs::exists(suppressed_path(data())));
  EXPECT_TRUE(log.contains("[TeamMemory]") && log.contains(copies[0].string())) << log.text();

  ASSERT_TRUE(mark_wrong(codex(), data(), "team-app", id, true));
  EXPECT_EQ(load_suppressed(data()).at("team-app"), std::vector<std::string>{id});
  // The same list as before shows that the mark neither made a second copy nor touched the first.
  EXPECT_EQ(set_aside_copies(suppressed_path(data())), copies);
}

// A damaged manifest loses the list of the files the program wrote; the folder is the program's
// own, so its files stay the program's: the team's withdrawal still removes them.
TEST_F(TeamFiles, ADamagedManifestLeavesTheTeamFolderFilesThePrograms) {
  const std::vector<TeamResource> both{resource("team-app", {{EntryKind::Knowledge, "Run the lint script"}}),
                                       resource("team-lib", {{EntryKind::Knowledge, "Use the headers"}})};
  ASSERT_TRUE(write_team_memory(codex(), data(), both, {}, true));
  const std::string whole = read_file(manifest_path(data()));
  // Half of the text lacks its closing brace, so the manifest cannot parse.
  const std::string cut = whole.substr(0, whole.size() / 2);
  write_file(manifest_path(data()), cut);
  larkspan::testing::LogCapture log;

  // The listing counts them as managed, and the manifest is written again with them.
  const auto listed = list_written_resources(codex(), data());
  ASSERT_EQ(listed.size(), 2u);
  // With an intact manifest, a file it does not list is unmanaged. Only a damaged one makes the
  // files found in the folder count as the program's.
  for (const auto& r : listed) EXPECT_TRUE(r.managed) << r.file;
  const auto copies = set_aside_copies(manifest_path(data()));
  ASSERT_EQ(copies.size(), 1u) << log.text();
  EXPECT_EQ(read_file(copies[0]), cut);
  EXPECT_TRUE(log.contains(copies[0].string())) << log.text();
  // The manifest now parses again and names both files, taken from the folder.
  EXPECT_EQ(load_manifest(manifest_path(data()), resources_dir(codex())).files,
            (std::vector<std::string>{"team-app.md", "team-lib.md"}));

  // Damaged again, right before the team withdraws one of them.
  write_file(manifest_path(data()), cut);
  // Only team-app is passed and the list is authoritative. Were the damaged manifest read as an
  // empty one, team-lib would not be known as the program's and would stay behind.
  ASSERT_TRUE(write_team_memory(codex(), data(), {both[0]}, {}, true));
  EXPECT_TRUE(fs::exists(file("team-app")));
  EXPECT_FALSE(fs::exists(file("team-lib")));
  EXPECT_EQ(load_manifest(manifest_path(data()), resources_dir(codex())).files,
            std::vector<std::string>{"team-app.md"});
}

// The team-memory state files linked from elsewhere: read and saved through the links to a
// regular file; a chain that ends elsewhere is refused by the mark, and nothing is saved over it.
TEST_F(TeamFiles, LinkedStateFilesAreReadAndSavedThroughTheirLinks) {
  const std::string id = collect::entry_id("This note is wrong");
  const std::string other = collect::entry_id("Another note");
  const fs::path elsewhere = home.path() / "dotfiles";
  // Each round ends the chain of links in a different kind of target; `readable()` tells whether
  // the text can be read through it.
  for (const auto& end : larkspan::testing::link_ends()) {
    SCOPED_TRACE(end.name);
    // The state file is a link to a second link in `elsewhere`, which leads to the target. The
    // text given already holds one id, so a save that lost it would show.
    const fs::path target = larkspan::testing::link_through_chain(suppressed_path(data()), elsewhere, end,
                                                                  "{\"team-app\": [\"" + other + "\"]}");
    // The names beside the target are noted first, so a file left over or created by a refused
    // save would be seen.
    const auto before = larkspan::testing::names_in(elsewhere / "real");
    const auto marked = mark_wrong(codex(), data(), "team-app", id, true);
    // A save that renamed a new file over the path would replace the link with a regular file, so
    // both links are checked in readable and unreadable rounds alike.
    EXPECT_TRUE(fs::is_symlink(suppressed_path(data())));
    EXPECT_EQ(fs::read_symlink(elsewhere / "suppressed.json"), target);
    if (!end.readable()) {
      ASSERT_FALSE(marked);
      // The error names the path the program uses, not the place where the links end.
      EXPECT_NE(marked.error().find("read " + suppressed_path(data()).string()), std::string::npos)
          << marked.error();
      EXPECT_EQ(larkspan::testing::names_in(elsewhere / "real"), before);
      // Loading reports no failure for such a target and gives an empty map; only the mark returns
      // an error, before it could save over the target.
      EXPECT_TRUE(load_suppressed(data()).empty());
      continue;
    }
    ASSERT_TRUE(marked) << marked.error();
    // The id already there is kept and the new one follows it.
    EXPECT_EQ(load_suppressed(data()).at("team-app"), (std::vector<std::string>{other, id}));
    // Reading the target directly shows that the save reached the linked file itself.
    EXPECT_NE(read_file(target).find(id), std::string::npos);
  }
}

// A mark edits the resource file the manifest lists: a manifest that cannot be read fails the
// mark before the mark is saved, never leaving an entry marked while it stays in the file.
TEST_F(TeamFiles, AMarkWithAManifestThatCannotBeReadSavesNothing) {
  // Two entries are used so that a mark that went through would rewrite the file instead of
  // deleting it, and the comparison below would catch it.
  const auto r = resource("team-app", {{EntryKind::Knowledge, "Run the lint script"},
                                       {EntryKind::Knowledge, "This note is wrong"}});
  ASSERT_TRUE(write_team_memory(codex(), data(), {r}, {}, true));
  const std::string written = read_file(file("team-app"));
  const std::string id = collect::entry_id("This note is wrong");
  for (const auto& kind : larkspan::testing::unreadable_kinds()) {
    SCOPED_TRACE(kind.name);
    // The intact manifest gives way to one kind of unreadable file per round, while the resource
    // file stays as it was written.
    larkspan::testing::make_unreadable(manifest_path(data()), home.path() / "dotfiles", kind);
    const auto marked = mark_wrong(codex(), data(), "team-app", id, true);
    ASSERT_FALSE(marked);
    // The message names the manifest, which tells this failure from one in reading the suppression
    // file.
    EXPECT_NE(marked.error().find("read " + manifest_path(data()).string()), std::string::npos)
        << marked.error();
    // The manifest has to be read before the suppression file is written; in the other order the
    // id would be on disk by the time the error came.
    EXPECT_FALSE(fs::exists(suppressed_path(data())));
    EXPECT_EQ(read_file(file("team-app")), written);
  }
}

}  // namespace
}  // namespace larkspan::memory::team
