// The daily roll-up of request logs and the start-up upkeep.
#include <atomic>
#include <ctime>

#include "database/dao/access_log.hpp"
#include "database/dao/usage_rollup.hpp"
#include "database/maintenance.hpp"
#include "database/startup.hpp"
#include "db_test_support.hpp"

namespace larkspan::database::testing {
namespace {

namespace ur = dao::usage_rollup;

// The tests fill this as an aggregate by position, so the order of the fields is part of its use:
// a row written as id, created, request_model, status, cost, latency, source breaks if a field
// moves. A request_model of nullopt is stored as NULL, which is distinct from an empty string in
// the table.
struct LogRow {
  std::string id;
  std::int64_t created;
  std::optional<std::string> request_model;
  std::int64_t status = 200;
  std::string cost = "0";
  std::int64_t latency = 100;
  std::string source = "proxy";
  std::int64_t input = 10;
};

// Holds the database lock until it returns, so a caller must not hold it already. The ASSERT
// macros return from this helper only; after a failed insert the calling test still goes on with
// its next line.
void insert(Database& db, const LogRow& r) {
  auto lock = db.lock();
  auto stmt = lock->prepare(
      "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, request_model, "
      "input_tokens, "
      "output_tokens, total_cost_usd, latency_ms, status_code, created_at, data_source, "
      "input_token_semantics) "
      "VALUES (?1, 'p', 'claude', 'm', ?2, ?3, 5, ?4, ?5, ?6, ?7, ?8, 2)");
  ASSERT_TRUE(stmt);
  // The arguments follow the numbers of the placeholders, not the order of the fields: latency is
  // ?5, status ?6 and created ?7.
  ASSERT_TRUE(
      stmt->bind_all(r.id, r.request_model, r.input, r.cost, r.latency, r.status, r.created, r.source));
  ASSERT_TRUE(stmt->run());
}

// Gives the Unix time of a local wall-clock time some calendar days back.
std::int64_t local_time(int days_ago, int hour, int minute, int second) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // The day may drop to zero or below, and mktime carries it into the month before: on 5 May, 10
  // days ago gives day -5, which becomes 25 April.
  tm.tm_mday -= days_ago;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // Makes mktime work out whether daylight saving applies on the target day; keeping today's flag
  // could shift the result by an hour across a clock change.
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

TEST_F(DbTest, RollupWithNothingOldDoesNothing) {
  auto db = open();
  insert(*db, {"fresh", local_time(0, 0, 0, 1), std::nullopt});
  EXPECT_EQ(ur::rollup_and_prune(*db, 30).value(), 0u);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM usage_daily_rollups"), 0);
}

TEST_F(DbTest, RollupCutoffKeepsTheRetainedDays) {
  auto db = open();
  // With 30 days retained the cutoff is the local midnight that begins the day 29 days ago. A row
  // exactly on it stays, and the next row, one second earlier, is rolled up.
  insert(*db, {"kept", local_time(29, 0, 0, 0), std::nullopt});
  insert(*db, {"rolled", local_time(30, 23, 59, 59), std::nullopt});
  EXPECT_EQ(ur::rollup_and_prune(*db, 30).value(), 1u);
  EXPECT_EQ(query_text(*db, "SELECT group_concat(request_id) FROM proxy_request_logs"), "kept");
}

TEST_F(DbTest, RollupSumsMergesAndRounds) {
  auto db = open();
  const auto day = local_time(40, 12, 0, 0);
  // Rows a to d fold into one daily row because a NULL and an empty request_model share a key.
  // Only statuses 200 and 299 count as successes, since 199 and 300 lie just outside the range.
  // The latency is (100 + 300 + 200 + 200) / 4 = 200, and the cost is rounded so that 0.1 + 0.2
  // reads 0.3.
  insert(*db, {"a", day, std::nullopt, 200, "0.1", 100});
  insert(*db, {"b", day + 1, std::string(""), 199, "0.2", 300});
  insert(*db, {"c", day + 2, std::string(""), 299, "0", 200});
  insert(*db, {"d", day + 3, std::string(""), 300, "0", 200});
  // A session row that a successful proxy row already records: dropped uncounted.
  insert(*db, {"dup", day + 4, std::string(""), 200, "5", 200, "codex_session"});
  // The result counts the log rows removed, so it includes the duplicate that the request_count of
  // 4 leaves out.
  EXPECT_EQ(ur::rollup_and_prune(*db, 30).value(), 5u);
  EXPECT_EQ(query_text(*db,
                       "SELECT request_count || '|' || success_count || '|' || input_tokens || '|' || "
                       "total_cost_usd || '|' || avg_latency_ms || '|' || input_token_semantics || '|' || "
                       "request_model FROM usage_daily_rollups"),
            "4|2|40|0.3|200|2|");

  // A later roll-up of the same day adds to the row and weighs the latency.
  insert(*db, {"e", day + 5, std::nullopt, 200, "0.05", 600});
  // The stored average is weighted by its request count: (200 * 4 + 600 * 1) / 5 = 280, where a
  // plain mean of the two would give 400.
  EXPECT_EQ(ur::rollup_and_prune(*db, 30).value(), 1u);
  EXPECT_EQ(query_text(*db,
                       "SELECT request_count || '|' || success_count || '|' || total_cost_usd || '|' || "
                       "avg_latency_ms FROM usage_daily_rollups"),
            "5|3|0.35|280");
}

TEST(RollupCutoff, IsLocalMidnightOfTheFollowingDay) {
  const std::time_t now = std::time(nullptr);
  auto cutoff = ur::rollup_cutoff(now, 30);
  ASSERT_TRUE(cutoff);
  const std::time_t c = static_cast<std::time_t>(*cutoff);
  std::tm tm{};
  localtime_r(&c, &tm);
  EXPECT_EQ(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec, 0);
  // The hour of slack allows for a clock change between the cutoff and now.
  EXPECT_LT(*cutoff, static_cast<std::int64_t>(now) - 29 * 86'400 + 3'600);
  // A retention too large to turn into a date yields no cutoff.
  EXPECT_FALSE(ur::rollup_cutoff(now, std::numeric_limits<std::int64_t>::max() / 2));
}

TEST_F(DbTest, UpkeepRollsUpTrimsAndReclaims) {
  std::atomic<int> backfills{0};
  Collaborators collab;
  collab.backfill_costs_before = [&](Database&, std::int64_t) -> AppResult<std::uint64_t> {
    ++backfills;
    return 0;
  };
  auto opened = open_database_at(db_path(), collab);
  ASSERT_TRUE(opened);
  auto db = *opened;
  insert(*db, {"old", local_time(45, 12, 0, 0), std::nullopt});
  const auto now_ms = static_cast<std::int64_t>(std::time(nullptr)) * 1000;
  for (int i = 0; i < 30; ++i) {
    dao::access_log::AccessLogEntry e;
    e.request_id = "a" + std::to_string(i);
    // The first entry is eight days old and is deleted whole for its age, which leaves the 29 rows
    // expected below.
    e.created_at_ms = i == 0 ? now_ms - 8LL * 86'400'000 : now_ms;
    e.method = "POST";
    e.path = "/responses";
    e.auth_source = "token";
    e.request_body = std::string(60'000, 'b');
    ASSERT_TRUE(dao::access_log::insert_access_log(*db, e));
  }
  MaintenanceLimits limits;
  // Room for five bodies of 60,000 bytes at most, so at least 24 of the 29 remaining ones must be
  // cleared, two rows at a time, while their rows stay.
  limits.body_budget_bytes = 300'000;
  limits.body_batch_rows = 2;
  limits.pause_cap = std::chrono::milliseconds(1);
  run_startup_maintenance(db, limits);

  EXPECT_EQ(backfills.load(), 1);  // before the roll-up only (start-up runs its own beside it)
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM proxy_request_logs"), 0);
  EXPECT_EQ(query_int(*db, "SELECT request_count FROM usage_daily_rollups"), 1);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM proxy_access_logs"), 29);
  EXPECT_LE(dao::access_log::get_access_log_body_bytes(*db).value(), 300'000);
  // Cleared bodies left free pages behind that were given back.
  EXPECT_LE(get_freelist_count(db->lock().conn()).value(), 256u);
}

TEST_F(DbTest, UpkeepStopsWhenTheProgramExits) {
  Collaborators collab;
  // The exit flag is up from the start, so the row stays in the log although it is past its
  // retention.
  collab.app_exiting = [] { return true; };
  auto opened = open_database_at(db_path(), collab);
  ASSERT_TRUE(opened);
  insert(**opened, {"old", local_time(45, 12, 0, 0), std::nullopt});
  run_startup_maintenance(*opened);
  EXPECT_EQ(query_int(**opened, "SELECT COUNT(*) FROM proxy_request_logs"), 1);
}

TEST_F(DbTest, FreePagesAreReclaimedAboveTheThreshold) {
  auto db = open();
  exec(*db, "CREATE TABLE filler (b BLOB)");
  exec(*db,
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
       "INSERT INTO filler SELECT randomblob(3000) FROM n");
  exec(*db, "DELETE FROM filler");
  // The temporary lock is released at the end of this statement, before reclaim_free_pages is
  // given the handle.
  const auto before = get_freelist_count(db->lock().conn()).value();
  ASSERT_GT(before, 256u);
  auto freed = reclaim_free_pages(*db).value();
  EXPECT_GT(freed, 0u);
  // One call gives back a bounded number of pages, not the whole free list.
  EXPECT_LE(freed, 512u);
  ASSERT_TRUE(checkpoint_wal_passive(*db));
}

TEST_F(DbTest, StartupReportsANewerFileWithoutOpeningIt) {
  {
    Connection c = raw();
    exec(c, "PRAGMA user_version = 20;");
  }
  const std::string before = larkspan::testing::read_file(db_path());
  startup::StartupIo io;
  // Declining a retry leads to exit_process, so a newer file that took the dialog route would fail
  // the test there.
  io.ask_retry = [](const startup::DatabaseDialog&) { return false; };
  io.exit_process = [](int) { FAIL() << "must not exit"; };
  auto result = startup::open_at_startup(db_path(), {}, io);
  EXPECT_FALSE(result.db);
  ASSERT_TRUE(result.newer);
  EXPECT_EQ(result.newer->version, 20);
  EXPECT_EQ(larkspan::testing::read_file(db_path()), before);
}

TEST_F(DbTest, StartupRetriesUntilTheUserExits) {
  // These bytes have no SQLite header, so each attempt to open the file fails.
  larkspan::testing::write_file(db_path(), std::string(4096, 'z'));
  int asked = 0;
  int exit_code = -1;
  std::string title;
  startup::StartupIo io;
  io.language = "ja";
  io.ask_retry = [&](const startup::DatabaseDialog& d) {
    title = std::string(d.title);
    // True on the first call (1 < 2) and false on the second, which gives one retry and then the
    // exit with code 1.
    return ++asked < 2;
  };
  // Unlike a real exit this returns, so open_at_startup must still come back, without a database.
  io.exit_process = [&](int code) { exit_code = code; };
  auto result = startup::open_at_startup(db_path(), {}, io);
  EXPECT_FALSE(result.db);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(exit_code, 1);
  EXPECT_EQ(title, "データの起動に失敗しました");
}

TEST(DatabaseDialog, LanguagesAndPlaceholders) {
  // A language without its own texts falls back to English.
  auto en = startup::database_open_dialog("fr", "E", "/p/lk-dev.db");
  EXPECT_EQ(en.title, "Database Initialization Failed");
  EXPECT_NE(en.message.find("migrating the database:\n\nE\n\nDatabase file path:\n/p/lk-dev.db\n"),
            std::string::npos);
  EXPECT_EQ(startup::database_open_dialog("zh", "E", "P").exit_label, "退出");
  EXPECT_EQ(startup::database_open_dialog("zh-TW", "E", "P").retry_label, "重試");
}

}  // namespace
}  // namespace larkspan::database::testing
