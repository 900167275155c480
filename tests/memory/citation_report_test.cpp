// The citation report over a real database: counting against managed resources, the
// cursor, full pages, batches, re-sending and settling, and the state file.
#include "memory/citation_report.hpp"

#include <gtest/gtest.h>

#include "access_log_fixture.hpp"
#include "commands/citation_reporter.hpp"
#include "memory/feature.hpp"
#include "memory_fixture.hpp"

namespace larkspan::memory::citation_report {
namespace {

using larkspan::testing::read_file;
using larkspan::testing::TempHome;
using larkspan::testing::write_file;
using testing::AccessRow;

constexpr std::int64_t kNow = 1'700'000'000'000;

std::string citing(std::string_view entries) {
  return "{\"text\":\"<oai-mem-citation><citation_entries>\\n" + std::string(entries) +
         "\\n</citation_entries></oai-mem-citation>\"}";
}

class CitationReport : public ::testing::Test {
 protected:
  void SetUp() override {
    db = testing::open_test_database(home);
    ASSERT_TRUE(db);
    // x.md: bullets on lines 4 and 9; managed. y.md: unmanaged.
    write_file(team::resources_dir(codex()) / "x.md", "---\n---\n\n- four is here\n\n\n\n\n- nine is here\n");
    write_file(team::resources_dir(codex()) / "y.md", "- unmanaged one\n");
    ASSERT_TRUE(
        team::write_manifest(team::manifest_path(home.data_dir()), team::Manifest{{"x.md"}, std::nullopt}));
    // Resource files written "before" every row.
    std::filesystem::last_write_time(
        team::resources_dir(codex()) / "x.md",
        std::filesystem::file_time_type::clock::from_sys(
            std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(1000))));
  }
  std::filesystem::path codex() const { return home.path() / ".codex"; }
  std::expected<std::optional<PendingBatch>, std::string> build(std::int64_t now = kNow) {
    return build_report(*db, home.data_dir(), codex(), now);
  }
  TempHome home;
  std::shared_ptr<database::Database> db;
};

TEST_F(CitationReport, EmptyScanWaitsAnHour) {
  auto first = build();
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  EXPECT_EQ(load_state(home.data_dir()).last_report_at_ms, kNow);
  testing::insert_rows(*db, {{5000, "t", citing("resources/x.md:3-5")}});
  auto within_hour = build(kNow + kRescanAfterMs - 1);
  ASSERT_TRUE(within_hour);
  EXPECT_FALSE(*within_hour);
  auto after = build(kNow + kRescanAfterMs);
  ASSERT_TRUE(after);
  ASSERT_TRUE(*after);
}

TEST_F(CitationReport, CountsBulletsInTheCitedRangeOfManagedResources) {
  testing::insert_rows(*db, {{2000, "t", citing("resources/x.md:3-5")},
                             {3000, "t", citing("x.md:4|note=a\ny.md:1")},
                             {4000, std::nullopt, citing("C:\\\\c\\\\x.md:1-9")},
                             {4500, "t", "no citation here"},
                             {500, "t", citing("x.md:4")}});  // older than the file: counts nothing
  auto built = build();
  ASSERT_TRUE(built) << built.error();
  ASSERT_TRUE(*built);
  const auto& batch = **built;
  EXPECT_EQ(batch.batch_id.size(), 36u);
  EXPECT_EQ(batch.cursor_to_ms, 4500);
  ASSERT_EQ(batch.entries.size(), 2u);
  EXPECT_EQ(batch.entries[0].slug, "x");
  EXPECT_EQ(batch.entries[0].entry_id, collect::entry_id("four is here"));
  EXPECT_EQ(batch.entries[0].count, 3u);
  EXPECT_EQ(batch.entries[0].last_cited_at, "1970-01-01T00:00:04Z");
  EXPECT_EQ(batch.entries[1].entry_id, collect::entry_id("nine is here"));
  EXPECT_EQ(batch.entries[1].count, 1u);
  EXPECT_TRUE(report_json(CitationReportBody{1, batch.batch_id, batch.entries})
                  .starts_with("{\"schemaVersion\":1,\"batchId\":\""));

  // In flight for ten minutes, then the same batch again; settling moves the cursor.
  auto again = build(kNow + kResendAfterMs - 1);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  auto resent = build(kNow + kResendAfterMs);
  ASSERT_TRUE(resent && *resent);
  EXPECT_EQ((*resent)->batch_id, batch.batch_id);
  ASSERT_TRUE(pending_batch(home.data_dir(), "other-id", kNow));
  EXPECT_TRUE(load_state(home.data_dir()).pending);
  ASSERT_TRUE(pending_batch(home.data_dir(), batch.batch_id, kNow + 1));
  const auto state = load_state(home.data_dir());
  EXPECT_FALSE(state.pending);
  EXPECT_EQ(state.cursor_ms, 4500);
  EXPECT_EQ(state.last_report_at_ms, kNow + 1);
  EXPECT_EQ(state.last_attempt_at_ms, std::nullopt);
  EXPECT_EQ(read_file(state_path(home.data_dir())),
            "{\n  \"cursorMs\": 4500,\n  \"lastReportAtMs\": " + std::to_string(kNow + 1) +
                ",\n  \"lastAttemptAtMs\": null,\n  \"pending\": null\n}");
}

TEST_F(CitationReport, FullPagesNeverSplitAMillisecond) {
  std::vector<AccessRow> rows;
  for (int i = 0; i < 4997; ++i) rows.push_back({2000 + i, "t", std::nullopt});
  for (int i = 0; i < 5; ++i) rows.push_back({9000, "t", citing("x.md:4")});
  testing::insert_rows(*db, rows);
  // 5000 rows come back; the last 3 share 9000 and wait for the next scan.
  auto first = build();
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  auto state = load_state(home.data_dir());
  EXPECT_EQ(state.cursor_ms, 2000 + 4996);
  EXPECT_EQ(state.last_report_at_ms, std::nullopt);  // catching up: scans again at once
  auto second = build();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->entries[0].count, 5u);
}

TEST_F(CitationReport, AFullPageOfOneMillisecondIsCountedWhole) {
  std::vector<AccessRow> rows(5000, AccessRow{7000, "t", citing("x.md:9")});
  testing::insert_rows(*db, rows);
  auto built = build();
  ASSERT_TRUE(built && *built);
  EXPECT_EQ((*built)->entries[0].count, 5000u);
  EXPECT_EQ((*built)->cursor_to_ms, 7000);
}

TEST_F(CitationReport, StateFileReading) {
  write_file(state_path(home.data_dir()), R"({"pending": {"batchId": "a"}, "cursorMs": 5})");
  EXPECT_EQ(load_state(home.data_dir()).cursor_ms, 0);
  write_file(state_path(home.data_dir()), R"({"cursorMs": 5, "cursorMs": 6})");
  EXPECT_EQ(load_state(home.data_dir()).cursor_ms, 0);
  write_file(state_path(home.data_dir()), R"({"cursorMs": 5, "extra": true})");
  EXPECT_EQ(load_state(home.data_dir()).cursor_ms, 5);
}

TEST_F(CitationReport, StartUpHandsTheWorkspaceRoundTheReporter) {
  commands::citation_reporter::set_reporter({});
  const std::vector<commands::Feature> features{memory::feature()};
  commands::FeatureContext context;
  commands::run_start_steps(features, commands::StartPoint::ProxyService, context);
  const auto reporter = commands::citation_reporter::reporter();
  ASSERT_TRUE(reporter.build && reporter.settle);

  testing::insert_rows(*db, {{2000, "t", citing("x.md:4")}});
  auto built = reporter.build(*db, home.data_dir(), codex(), kNow);
  ASSERT_TRUE(built) << built.error();
  ASSERT_TRUE(*built);
  const auto pending = load_state(home.data_dir()).pending;
  ASSERT_TRUE(pending);
  EXPECT_EQ((*built)->batch_id, pending->batch_id);
  EXPECT_EQ((*built)->entries, 1u);
  EXPECT_EQ((*built)->body, report_json(CitationReportBody{1, pending->batch_id, pending->entries}));
  ASSERT_TRUE(reporter.settle(home.data_dir(), pending->batch_id, kNow + 1));
  EXPECT_FALSE(load_state(home.data_dir()).pending);
  commands::citation_reporter::set_reporter({});
}

}  // namespace
}  // namespace larkspan::memory::citation_report
