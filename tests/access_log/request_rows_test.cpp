// A request's rows on a real database file: its access-log events and its other writes
// wait in its bundle until handed over, then commit in one transaction; a completion whose row
// still waits goes into it; a burst past the queue's bound drops nothing; a batch the database
// refused (its disk full) writes its rows when it is tried again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "base/runtime/runtime.hpp"
#include "database/database.hpp"
#include "database/request_writes.hpp"
#include "proxy/access_log/writer.hpp"
#include "support/commit_log.hpp"
#include "support/log_capture.hpp"
#include "support/run_on_runtime.hpp"
#include "support/temp_home.hpp"
#include "support/write_queue_hold.hpp"

namespace larkspan::proxy::access_log {
namespace {

class RequestRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = database::open_database_at(home.data_dir() / "lk-dev.db");
    ASSERT_TRUE(opened) << opened.error().display();
    db = *opened;
    auto lock = db->lock();
    ASSERT_TRUE(lock->exec("CREATE TABLE request_rows (n INTEGER PRIMARY KEY)"));
  }

  /// A stand-in for the request's request-log row.
  database::RequestWrite row_write(std::int64_t n) {
    return [n](database::Database& store) {
      auto lock = store.lock();
      (void)lock->exec("INSERT INTO request_rows (n) VALUES (" + std::to_string(n) + ")");
    };
  }

  static AccessLogEntry entry(const std::string& id) {
    AccessLogEntry e;
    e.request_id = id;
    // Now: the maintenance pass of every 256th event keeps a week of rows.
    e.created_at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    e.method = "POST";
    e.path = "/v1/responses";
    e.auth_source = "path";
    e.status_code = 200;
    return e;
  }

  static AccessCompletion completion(const std::string& id) {
    AccessCompletion c;
    c.request_id = id;
    c.total_ms = 7;
    c.response_bytes = 42;
    c.completed = true;
    return c;
  }

  std::int64_t count(const std::string& sql) {
    auto lock = db->lock();
    return lock->query_int(sql).value_or(-1);
  }

  /// Runs after everything queued before it.
  void settle() {
    larkspan::testing::run_on_runtime(database::write_in_background(db, [](database::Database&) {}));
  }

  /// Holds the write queue's strand until the returned promise is set.
  static std::shared_ptr<std::promise<void>> hold_the_queue() {
    return larkspan::testing::hold_the_write_queue();
  }

  larkspan::testing::TempHome home;
  std::shared_ptr<database::Database> db;
};

TEST_F(RequestRowsTest, ARequestsRowsWaitForTheHandOffAndCommitInOneTransaction) {
  const larkspan::testing::CommitLog commits(db);
  auto writer = AccessLogWriter::create(db);
  {
    database::WriteBundle rows;
    writer->send_event(entry("req-1"), &rows);
    rows.add(db, row_write(1));
    writer->send_event(completion("req-1"), &rows);
    // Nothing was handed over yet: a write queued now runs without them.
    settle();
    EXPECT_EQ(count("SELECT COUNT(*) FROM proxy_access_logs"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM request_rows"), 0);

    rows.close();
    settle();
    EXPECT_EQ(count("SELECT COUNT(*) FROM request_rows WHERE n = 1"), 1);
    // The completion came after its entry, in the same hand-off.
    EXPECT_EQ(count("SELECT completed = 1 AND total_ms = 7 AND response_bytes = 42 FROM proxy_access_logs "
                    "WHERE request_id = 'req-1'"),
              1);
    std::size_t access_commit = 0;
    std::size_t row_commit = 0;
    for (const auto& insert : commits.inserts()) {
      if (insert.table == "proxy_access_logs") access_commit = insert.transaction;
      if (insert.table == "request_rows") row_commit = insert.transaction;
    }
    EXPECT_NE(access_commit, 0U);
    EXPECT_EQ(access_commit, row_commit);

    // After the hand-over, what comes is queued on its own at once.
    rows.add(db, row_write(2));
    settle();
    EXPECT_EQ(count("SELECT COUNT(*) FROM request_rows WHERE n = 2"), 1);
  }
  // A bundle dropped before its hand-off (a request that ended early) still hands its rows over.
  {
    database::WriteBundle rows;
    writer->send_event(entry("req-2"), &rows);
  }
  settle();
  EXPECT_EQ(count("SELECT COUNT(*) FROM proxy_access_logs WHERE request_id = 'req-2'"), 1);
  EXPECT_EQ(writer->written(), 3U);
}

// A completion whose row still waits in the queue goes into it: one insert holding what the
// update would have stored; once the row is written, the completion updates it.
TEST_F(RequestRowsTest, ACompletionWhoseRowStillWaitsIsWrittenWithItInOneInsert) {
  struct Case {
    const char* name;
    bool written_first;                      // the row went before its completion came
    std::optional<std::string> entry_error;  // the row's own error text
    std::optional<std::string> completion_error;
    std::optional<std::string> body;  // the completion's response body
    const char* stored_error;
  };
  const Case cases[] = {
      {"folded, the completion's error text", false, "upstream slow", "stream cut", "data: {}", "stream cut"},
      {"folded, the row's error text kept", false, "upstream slow", std::nullopt, std::nullopt,
       "upstream slow"},
      {"written first, then updated", true, "upstream slow", "stream cut", "data: {}", "stream cut"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "fold-" + std::to_string(++n);
    const larkspan::testing::CommitLog commits(db);
    auto writer = AccessLogWriter::create(db);
    auto row = entry(id);
    row.error_message = c.entry_error;
    {
      database::WriteBundle rows;
      writer->send_event(row, &rows);
      if (c.written_first) {
        rows.hand_off();
        settle();
      }
      auto done = completion(id);
      done.error_message = c.completion_error;
      done.response_body = c.body;
      writer->send_event(done, &rows);
    }
    settle();
    EXPECT_EQ(writer->written(), 2U);
    EXPECT_EQ(count("SELECT COUNT(*) FROM proxy_access_logs WHERE request_id = '" + id +
                    "' AND completed = 1 AND total_ms = 7 AND response_bytes = 42 AND error_message = '" +
                    c.stored_error + "' AND response_body IS " + (c.body ? "'" + *c.body + "'" : "NULL")),
              1);
    std::size_t updates = 0;
    for (const auto& write : commits.writes()) updates += write.updated ? 1 : 0;
    EXPECT_EQ(commits.inserts().size(), 1U);
    EXPECT_EQ(updates, c.written_first ? 1U : 0U);
  }
}

// Rows that waited for their completion (one folded into its row, one written before its
// completion comes) go in a batch the database refuses, a full disk: the batch is tried again
// once there is room, and each row is written then, with its completion, once.
TEST_F(RequestRowsTest, RowsOfABatchTheDatabaseRefusedAreWrittenWhenItIsTriedAgain) {
  auto writer = AccessLogWriter::create(db);
  larkspan::testing::LogCapture log;
  larkspan::testing::FullDisk disk(db);
  {
    const auto release = hold_the_queue();
    database::WriteBundle rows;
    writer->send_event(entry("refused-1"), &rows);
    writer->send_event(completion("refused-1"), &rows);
    writer->send_event(entry("refused-2"), &rows);
    rows.add(db, larkspan::testing::FullDisk::write_needing_room());
    rows.hand_off();
    release->set_value();
  }
  EXPECT_TRUE(log.wait_for_error("the database refuses writes")) << log.text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM proxy_access_logs"), 0);
  // The second row's completion comes while its row waits to be tried again.
  writer->send_event(completion("refused-2"));
  disk.make_room();
  settle();
  EXPECT_EQ(count("SELECT COUNT(*) FROM proxy_access_logs"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM proxy_access_logs WHERE total_ms = 7 AND completed = 1"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM full_disk_rows"), 1);
  EXPECT_EQ(writer->written(), 4U);
}

TEST_F(RequestRowsTest, TheMaintenancePassCommitsWithItsBatchAndLeavesTheNewestRowsWithinTheLimit) {
  // A full log: more rows than the limit, all of today.
  constexpr std::int64_t kLimit = 20'000;
  {
    auto lock = db->lock();
    ASSERT_TRUE(lock->exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20100) "
        "INSERT INTO proxy_access_logs (request_id, created_at_ms, method, path, auth_source, status_code, "
        "headers_ms) SELECT 'old-' || i, CAST(strftime('%s', 'now') AS INTEGER) * 1000, 'POST', "
        "'/v1/responses', 'path', 200, 1 FROM n"));
  }
  const larkspan::testing::CommitLog commits(db);
  auto writer = AccessLogWriter::create(db);
  auto release = hold_the_queue();
  // 256 requests' rows wait together: one batch, whose last event is the 256th.
  for (std::uint64_t n = 0; n < kMaintenanceEvery; ++n) {
    database::WriteBundle rows;
    writer->send_event(entry("req-" + std::to_string(n)), &rows);
  }
  release->set_value();
  settle();
  EXPECT_EQ(writer->written(), kMaintenanceEvery);
  EXPECT_EQ(count("SELECT COUNT(*) FROM proxy_access_logs"), kLimit);
  EXPECT_EQ(count("SELECT MAX(id) - MIN(id) + 1 FROM proxy_access_logs"), kLimit);
  EXPECT_EQ(count("SELECT COUNT(*) FROM proxy_access_logs WHERE request_id LIKE 'req-%'"),
            static_cast<std::int64_t>(kMaintenanceEvery));
  // The pass's deletes went with the batch's rows: one commit for both.
  EXPECT_EQ(commits.commits(), 1U);
}

// A burst past the write queue's bound: every request's rows are taken (none is dropped), the
// queue has no room until it drains, and a clean stop writes them all; the access log keeps its
// newest rows within its limit.
TEST_F(RequestRowsTest, ABurstPastTheQueuesBoundDropsNoRowAndACleanStopWritesThemAll) {
  auto writer = AccessLogWriter::create(db);
  // Two writes each, past the bound; the last event is a maintenance pass's.
  const std::size_t requests = database::kMostQueuedWrites / 2 + kMaintenanceEvery;
  auto release = hold_the_queue();
  for (std::size_t n = 0; n < requests; ++n) {
    database::WriteBundle rows;
    writer->send_event(entry("req-" + std::to_string(n)), &rows);
    rows.add(db, row_write(static_cast<std::int64_t>(n)));
  }
  EXPECT_FALSE(database::write_queue_has_room());
  release->set_value();
  runtime::shutdown();
  EXPECT_EQ(count("SELECT COUNT(*) FROM request_rows"), static_cast<std::int64_t>(requests));
  EXPECT_EQ(writer->written(), requests);
  EXPECT_EQ(count("SELECT COUNT(*) FROM proxy_access_logs"), 20'000);
  EXPECT_EQ(count("SELECT COUNT(*) FROM proxy_access_logs WHERE request_id = 'req-" +
                  std::to_string(requests - 1) + "'"),
            1);
  EXPECT_TRUE(database::write_queue_has_room());
}

TEST_F(RequestRowsTest, ACleanStopRightAfterAHandOffWaitsForItsInterval) {
  auto writer = AccessLogWriter::create(db);
  {
    database::WriteBundle rows;
    writer->send_event(entry("req-last"), &rows);
    rows.add(db, row_write(1));
  }
  runtime::shutdown();
  EXPECT_EQ(count("SELECT COUNT(*) FROM proxy_access_logs WHERE request_id = 'req-last'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM request_rows"), 1);
}

}  // namespace
}  // namespace larkspan::proxy::access_log
