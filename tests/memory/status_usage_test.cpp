// Citation usage of the team memory status: counts per cited path, threads, team files
// and their entries, notes of the newest citation, and the status record itself.
#include <gtest/gtest.h>

#include "access_log_fixture.hpp"
#include "memory/status.hpp"
#include "memory_fixture.hpp"

namespace larkspan::memory::status {
namespace {

using access_log::CitationScanRow;

// Wraps the lines in a citation block. Each line is a path with a line or a line range, and
// optionally a note.
std::string citing(std::string_view entries) {
  return "<oai-mem-citation><citation_entries>\n" + std::string(entries) +
         "\n</citation_entries></oai-mem-citation>";
}

team::WrittenResource app_resource(std::optional<std::int64_t> modified = std::nullopt) {
  team::WrittenResource r;
  r.file = "app-1a2b3c4d.md";
  r.slug = "app-1a2b3c4d";
  r.managed = true;
  r.modified = modified;
  r.entries = {{"aaaaaaaaaaaa", "first", 12, false}, {"bbbbbbbbbbbb", "second", 13, true}};
  return r;
}

TEST(CitationUsage, NoRowsGiveAnEmptyUsage) {
  const auto usage = usage_from_rows({}, {app_resource()});
  // The compact text also pins the field names and their order, and shows that an absent time is
  // written as null.
  EXPECT_EQ(record::to_compact(usage), R"({"responses":0,"citations":0,"files":[],"oldestAt":null})");
}

TEST(CitationUsage, TeamFileFirstWithItsEntries) {
  // Rows come newest first as time, thread and response text. The first row cites two files, so
  // four responses make five citations.
  const std::vector<CitationScanRow> rows{
      {300, "t1", citing("MEMORY.md:3-4\nresources/app-1a2b3c4d.md:12-12|note=[newest]")},
      {200, "t2", citing("resources/app-1a2b3c4d.md:12-13|note=why")},
      {150, std::nullopt, citing("resources/app-1a2b3c4d.md:13")},
      {100, "t1", citing("resources/app-1a2b3c4d.md:12")},
  };
  const auto usage = usage_from_rows(rows, {app_resource()});
  EXPECT_EQ(usage.responses, 4u);
  EXPECT_EQ(usage.citations, 5u);
  EXPECT_EQ(usage.oldest_at, 100);
  ASSERT_EQ(usage.files.size(), 2u);
  // The team file leads the list. Threads are counted once each and a row without one adds none:
  // t1, t2, none and t1 give 2.
  const auto& team_file = usage.files[0];
  EXPECT_EQ(team_file.file, "resources/app-1a2b3c4d.md");
  EXPECT_TRUE(team_file.team);
  EXPECT_EQ(team_file.citations, 4u);
  EXPECT_EQ(team_file.threads, 2u);
  EXPECT_EQ(team_file.last_used_at, 300);
  ASSERT_EQ(team_file.entries.size(), 2u);
  EXPECT_EQ(team_file.entries[0].id, "aaaaaaaaaaaa");
  EXPECT_EQ(team_file.entries[0].citations, 3u);
  EXPECT_EQ(team_file.entries[0].note, "newest");
  EXPECT_EQ(team_file.entries[1].citations, 2u);
  EXPECT_EQ(team_file.entries[1].note, "why");
  EXPECT_EQ(usage.files[1].file, "MEMORY.md");
  EXPECT_FALSE(usage.files[1].team);
  EXPECT_TRUE(usage.files[1].entries.empty());
}

TEST(CitationUsage, OldCitationsCountForTheFileNotItsEntriesAndAnEmptyNewestNoteIsNull) {
  const std::vector<CitationScanRow> rows{
      {500, "t", citing("app-1a2b3c4d.md:12")},
      {400, "t", citing("app-1a2b3c4d.md:12|note=why")},
      {100, "t", citing("app-1a2b3c4d.md:13")},
  };
  // With the file changed at 300, the rows at 500 and 400 count for entries and the row at 100
  // does not.
  const auto usage = usage_from_rows(rows, {app_resource(300)});
  ASSERT_EQ(usage.files.size(), 1u);
  EXPECT_EQ(usage.files[0].citations, 3u);
  ASSERT_EQ(usage.files[0].entries.size(), 1u);
  EXPECT_EQ(usage.files[0].entries[0].citations, 2u);
  // The citation at 500 has no note and decides alone; the older "why" is not used in its place.
  EXPECT_EQ(usage.files[0].entries[0].note, std::nullopt);
}

TEST(TeamMemoryStatus, ResourcesShowUsageOnlyUnderTheirExactFileName) {
  larkspan::testing::TempHome home;
  const MemoryPaths paths{home.path() / ".codex", home.data_dir(), home.path()};
  team::TeamResource r{"github.com/team/app", "app-1a2b3c4d", {}, 0};
  r.entries.push_back(team::TeamEntry{collect::entry_id("Run the lint script"), "Run the lint script", "g", 1,
                                      EntryKind::Knowledge});
  ASSERT_TRUE(team::write_team_memory(paths.codex_home, paths.data_dir, {r}, {}, true));
  // Without a database there are no citations to read, yet the status still succeeds with the
  // resources found on disk.
  auto status = team_memory_status(nullptr, paths, std::nullopt);
  ASSERT_TRUE(status) << status.error();
  ASSERT_EQ(status->resources.size(), 1u);
  EXPECT_EQ(status->resources[0].repo, "github.com/team/app");
  EXPECT_EQ(status->resources[0].entries[0].line, 12u);
  EXPECT_EQ(status->resources[0].citations, 0u);
  const auto json = boost::json::serialize(record::to_value(*status));
  EXPECT_NE(json.find(R"("channel":null)"), std::string::npos);
  EXPECT_NE(json.find(R"("usage":{"responses":0,"citations":0,"files":[],"oldestAt":null})"),
            std::string::npos);
  EXPECT_TRUE(status->last_applied_at.has_value());
}

TEST(CitationUsage, ReadsTheNewestCitingRowsOfTheAccessLog) {
  larkspan::testing::TempHome home;
  auto db = testing::open_test_database(home);
  ASSERT_TRUE(db);
  testing::insert_rows(*db, {{100, "t1", citing("a.md:1")},
                             {200, std::nullopt, citing("a.md:2")},
                             {300, "t1", "no block"},
                             {400, "t2", std::nullopt}});
  auto usage = citation_usage(*db, {});
  ASSERT_TRUE(usage) << usage.error();
  // Only the first two rows hold a citation block. The third has text without one and the fourth
  // has no text at all.
  EXPECT_EQ(usage->responses, 2u);
  EXPECT_EQ(usage->oldest_at, 100);
  ASSERT_EQ(usage->files.size(), 1u);
  // Both rows cite a.md at different lines, so they fall under one file; the row without a thread
  // adds nothing to the thread count.
  EXPECT_EQ(usage->files[0].threads, 1u);
  EXPECT_EQ(usage->files[0].last_used_at, 200);

  // A query that cannot run leaves the status with an empty usage.
  ASSERT_TRUE(db->lock()->exec("DROP TABLE proxy_access_logs"));
  auto failed = citation_usage(*db, {});
  ASSERT_FALSE(failed);
  // The statement was kept prepared from the first scan: the failure comes when it runs.
  EXPECT_TRUE(failed.error().starts_with("query citations: ")) << failed.error();
  // The ending is SQLite's own message, passed on behind the prefix that names the failed step.
  EXPECT_TRUE(failed.error().ends_with("no such table: proxy_access_logs")) << failed.error();
  const MemoryPaths paths{home.path() / ".codex", home.data_dir(), home.path()};
  // The same failure that `citation_usage` returns as an error does not fail the status.
  auto status = team_memory_status(db.get(), paths, std::nullopt);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->usage.responses, 0u);
}

}  // namespace
}  // namespace larkspan::memory::status
