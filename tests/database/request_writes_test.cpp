// The request write queue on a real database file: writes waiting together commit in one
// transaction with the same rows as one by one, a failing write costs no other its row, a
// clean stop of the runtime writes everything queued, a full queue takes every write and has
// no room until it drains, a later success of a row's writer stands in for a waiting one, and
// the rows a database refused (full, read-only) are stored once it takes writes again.
#include "database/request_writes.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/runtime/runtime.hpp"
#include "base/support/notices.hpp"
#include "database/change_watch.hpp"
#include "db_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/run_on_runtime.hpp"
#include "support/write_queue_hold.hpp"

namespace larkspan::database {
namespace {

using testing::DbTest;
using testing::query_int;

class RequestWritesTest : public DbTest {
 protected:
  void SetUp() override {
    db = open();
    ASSERT_TRUE(db);
    auto lock = db->lock();
    ASSERT_TRUE(lock->exec("CREATE TABLE written (n INTEGER PRIMARY KEY, in_transaction INTEGER NOT NULL)"));
  }

  /// A write of row `n` that notes whether it ran inside a transaction it did not open.
  static RequestWrite row_write(std::int64_t n) {
    return [n](Database& store) {
      auto lock = store.lock();
      const bool in_transaction = sqlite3_get_autocommit(lock->raw()) == 0;
      auto stmt = lock->prepare("INSERT INTO written (n, in_transaction) VALUES (?1, ?2)");
      if (!stmt) return;
      if (!stmt->bind_all(n, static_cast<std::int64_t>(in_transaction))) return;
      (void)stmt->run();  // a duplicate fails here, as a failing write would
    };
  }

  /// Holds the write queue's strand until the returned promise is set.
  static std::shared_ptr<std::promise<void>> hold_the_queue() {
    return larkspan::testing::hold_the_write_queue();
  }

  /// Polls `done` until it holds (30 s at most).
  static bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::shared_ptr<Database> db;
};

/// How the database of a test refuses writes and takes them again, on the handle's own
/// connection: a full disk is the page limit reached (the engine answers SQLITE_FULL, "database
/// or disk is full", as it does for a disk with no room), a database that cannot be written is
/// one the connection may only read (SQLITE_READONLY, as for a read-only file).
struct WriteRefusal {
  const char* name;
  std::string (*refuse)(Database&);
  const char* take_again;
  const char* why;  // in the engine's message
};

const WriteRefusal kWriteRefusals[] = {
    {"a full disk",
     [](Database& store) {
       return "PRAGMA max_page_count = " + std::to_string(query_int(store, "PRAGMA page_count"));
     },
     "PRAGMA max_page_count = 1073741823", "full"},
    {"a read-only database", [](Database&) { return std::string("PRAGMA query_only = ON"); },
     "PRAGMA query_only = OFF", "readonly"},
};

/// A write of row `n` whose body of `bytes` needs a page or more of its own; once its row is
/// in, its commit action counts in `committed`, as a usage row's does.
RequestWrite body_write(std::int64_t n, std::atomic<int>& committed, std::int64_t bytes = 3000) {
  return [n, &committed, bytes](Database& store) {
    auto lock = store.lock();
    auto stmt = lock->prepare("INSERT INTO bodies (n, body) VALUES (?1, zeroblob(?2))");
    if (!stmt || !stmt->bind_all(n, bytes) || !stmt->run()) return;
    after_commit(store, lock.conn(), [&committed] { ++committed; });
  };
}

/// Queues `write` as one storing `row`, as the request path does.
void queue_row(const std::shared_ptr<Database>& db, RequestWrite write, StoredRow row,
               std::function<void()> done = {}) {
  HandedWrite handed{db, std::move(write), std::move(done)};
  handed.row = row;
  add_or_queue(nullptr, std::move(handed));
}

/// The row a write of row `n` stores in the tests below: every third one a request-log row, the
/// next an access-log row, the next something else.
StoredRow row_of(std::int64_t n) {
  switch (n % 3) {
    case 1:
      return StoredRow::RequestLog;
    case 2:
      return StoredRow::AccessLog;
    default:
      return StoredRow::Other;
  }
}

/// The rows-lost notices raised so far.
std::vector<notices::ProxyNotice> rows_lost_notices() {
  std::vector<notices::ProxyNotice> found;
  for (auto& notice : notices::snapshot()) {
    if (notice.kind == kRowsLostNotice) found.push_back(std::move(notice));
  }
  return found;
}

// A database that refuses writes (its disk full, or read-only) and then takes them: every row
// queued meanwhile is stored once, the commit actions and the `done` of each write run once,
// for the stored try; the refusal is logged when it starts, and its end says that no row was
// lost.
TEST_F(RequestWritesTest, RowsTheDatabaseRefusedAreStoredOnceItTakesWritesAgain) {
  testing::exec(*db, "CREATE TABLE bodies (n INTEGER PRIMARY KEY, body BLOB NOT NULL)");
  for (const auto& refusal : kWriteRefusals) {
    SCOPED_TRACE(refusal.name);
    testing::exec(*db, "DELETE FROM bodies");
    testing::exec(*db, "PRAGMA incremental_vacuum");
    larkspan::testing::LogCapture log;
    testing::exec(*db, refusal.refuse(*db));
    std::atomic<int> committed{0};
    std::atomic<int> done{0};
    constexpr int kRows = 300;
    auto release = hold_the_queue();
    for (int n = 1; n <= kRows; ++n) queue_write(db, body_write(n, committed), [&done] { ++done; });
    release->set_value();
    EXPECT_TRUE(log.wait_for_error("the database refuses writes")) << log.text();
    EXPECT_NE(log.errors().find(refusal.why), std::string::npos) << log.errors();
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM bodies"), 0) << "a refused batch left rows";
    EXPECT_EQ(done.load(), 0) << "a write was done while the database refused it";
    testing::exec(*db, refusal.take_again);
    larkspan::testing::wait_for_queued_writes(db);
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM bodies"), kRows);
    EXPECT_EQ(done.load(), kRows);
    EXPECT_EQ(committed.load(), kRows);
    EXPECT_TRUE(log.contains("the database takes writes again")) << log.text();
    EXPECT_EQ(log.errors().find("could not be stored"), std::string::npos) << log.errors();
  }
}

// While the database refuses writes nobody waits for room, however much waits: past the bound
// the oldest waiting writes give way to new ones (their `done` still runs). Once a batch is
// stored again, the request-log and access-log rows that could not be stored are told apart,
// with since when and why, in the log, on standard error and as a proxy notice; every row
// that did not give way is stored.
TEST_F(RequestWritesTest, WhileTheDatabaseRefusesWritesNobodyWaitsAndTheOldestGiveWayCounted) {
  testing::exec(*db, "CREATE TABLE bodies (n INTEGER PRIMARY KEY, body BLOB NOT NULL)");
  larkspan::testing::LogCapture log;
  notices::clear();
  testing::exec(*db, kWriteRefusals[0].refuse(*db));
  std::atomic<int> committed{0};
  std::atomic<int> done{0};
  auto count_done = [&done] { ++done; };
  auto release = hold_the_queue();
  // The oldest write needs pages the full database has not got: the batches holding it are
  // refused. The others are rows of the small table.
  queue_row(db, body_write(0, committed, 100'000), row_of(0), count_done);
  for (std::int64_t n = 1; n < static_cast<std::int64_t>(kMostQueuedWrites); ++n)
    queue_row(db, row_write(n), row_of(n), count_done);
  EXPECT_FALSE(write_queue_has_room());
  release->set_value();
  ASSERT_TRUE(log.wait_for_error("the database refuses writes")) << log.text();
  EXPECT_TRUE(write_queue_has_room()) << "the queue waits for a database that refuses writes";
  auto waited = boost::asio::co_spawn(runtime::executor(), wait_for_room(), boost::asio::use_future);
  EXPECT_EQ(waited.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Held between two tries: ten more writes (the last one tells when all before it ran), and
  // the ten oldest give way.
  release = hold_the_queue();
  constexpr std::int64_t kMore = 10;
  const auto first_new = static_cast<std::int64_t>(kMostQueuedWrites);
  for (std::int64_t n = first_new; n < first_new + kMore - 1; ++n)
    queue_row(db, row_write(n), row_of(n), count_done);
  std::promise<void> ran;
  queue_write(
      db, [](Database&) {}, [&ran] { ran.set_value(); });
  testing::exec(*db, kWriteRefusals[0].take_again);
  ::testing::internal::CaptureStderr();
  release->set_value();
  ran.get_future().wait();
  const auto standard_error = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM bodies"), 0);
  EXPECT_EQ(committed.load(), 0);
  // The body's write and rows 1 to 9 gave way; every other row is stored.
  EXPECT_EQ(query_int(*db, "SELECT MIN(n) FROM written"), kMore);
  EXPECT_EQ(query_int(*db, "SELECT MAX(n) FROM written"), first_new + kMore - 2);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM written"), first_new - 1);
  EXPECT_TRUE(eventually([&] { return done.load() == static_cast<int>(first_new + kMore - 1); }))
      << done.load();
  // Rows 1, 4 and 7 were request-log rows, 2, 5 and 8 access-log rows, the body's and 3, 6
  // and 9 other writes.
  constexpr std::string_view kLost =
      "3 request-log rows and 3 access-log rows could not be stored (with 4 other writes): the database "
      "refused writes from ";
  const auto errors = log.errors();
  EXPECT_NE(errors.find(kLost), std::string::npos) << errors;
  EXPECT_NE(
      errors.find("until now (database or disk is full; past 65536 waiting writes the oldest gave way)"),
      std::string::npos)
      << errors;
  EXPECT_NE(standard_error.find(kLost), std::string::npos) << standard_error;
  const auto told = rows_lost_notices();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].severity, notices::NoticeSeverity::Error);
  ASSERT_TRUE(told[0].detail);
  EXPECT_TRUE(told[0].detail->starts_with(kLost)) << *told[0].detail;
  EXPECT_TRUE(write_queue_has_room());
}

// At a clean stop while the database still refuses writes, every waiting write gives way (the
// stop does not wait for a database that may never take them), and what that cost is told:
// the request-log and access-log rows apart, in the log, on standard error (the log may sit on
// the full disk) and as a proxy notice.
TEST_F(RequestWritesTest, ACleanStopWhileTheDatabaseRefusesWritesTellsTheRowsItGaveUp) {
  testing::exec(*db, "CREATE TABLE bodies (n INTEGER PRIMARY KEY, body BLOB NOT NULL)");
  larkspan::testing::LogCapture log;
  notices::clear();
  testing::exec(*db, kWriteRefusals[0].refuse(*db));
  std::atomic<int> committed{0};
  auto release = hold_the_queue();
  // The first write needs pages the full database has not got: every batch holding it is refused.
  queue_row(db, body_write(0, committed, 100'000), StoredRow::RequestLog);
  for (std::int64_t n = 1; n <= 9; ++n) queue_row(db, row_write(n), row_of(n));
  release->set_value();
  ASSERT_TRUE(log.wait_for_error("the database refuses writes")) << log.text();
  ::testing::internal::CaptureStderr();
  runtime::shutdown();
  const auto standard_error = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM written"), 0);
  EXPECT_EQ(committed.load(), 0);
  // The body's write and rows 1, 4 and 7 were request-log rows, 2, 5 and 8 access-log rows.
  constexpr std::string_view kLost =
      "4 request-log rows and 3 access-log rows could not be stored (with 3 other writes): the database "
      "refused writes from ";
  const auto errors = log.errors();
  EXPECT_NE(errors.find(kLost), std::string::npos) << errors;
  EXPECT_NE(errors.find("until the stop (database or disk is full)"), std::string::npos) << errors;
  EXPECT_NE(standard_error.find(kLost), std::string::npos) << standard_error;
  EXPECT_NE(standard_error.find("until the stop (database or disk is full)"), std::string::npos)
      << standard_error;
  const auto told = rows_lost_notices();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].severity, notices::NoticeSeverity::Error);
  ASSERT_TRUE(told[0].detail);
  EXPECT_TRUE(told[0].detail->starts_with(kLost)) << *told[0].detail;
  testing::exec(*db, kWriteRefusals[0].take_again);
}

TEST_F(RequestWritesTest, WritesWaitingTogetherCommitTogetherAndAFailingOneCostsNoOtherItsRow) {
  auto release = hold_the_queue();
  for (std::int64_t n = 1; n <= 200; ++n) {
    if (n == 50) {
      queue_write(db, [](Database&) { throw std::runtime_error("a write that fails"); });
    } else if (n == 100) {
      queue_write(db, row_write(99));  // the row exists: this write's insert fails
    } else {
      queue_write(db, row_write(n));
    }
  }
  release->set_value();
  // A write that waits for its turn runs after everything queued before it.
  larkspan::testing::run_on_runtime(write_in_background(db, row_write(1000)));
  std::set<std::int64_t> expected;
  for (std::int64_t n = 1; n <= 200; ++n) {
    if (n != 50 && n != 100) expected.insert(n);
  }
  expected.insert(1000);
  std::set<std::int64_t> rows;
  {
    auto lock = db->lock();
    auto stmt = lock->prepare("SELECT n FROM written ORDER BY n");
    ASSERT_TRUE(stmt);
    while (stmt->step().value_or(false)) rows.insert(stmt->column_int(0).value_or(-1));
  }
  EXPECT_EQ(rows, expected);
  // Everything queued behind the held strand ran as one batch: one transaction, one commit.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM written WHERE n < 1000 AND in_transaction = 0"), 0);
  // The database is out of the batch's transaction again.
  auto lock = db->lock();
  EXPECT_NE(sqlite3_get_autocommit(lock->raw()), 0);
}

TEST_F(RequestWritesTest, AWriteWithItsOwnTransactionKeepsOrUndoesOnlyItsPart) {
  // A write that opens a transaction of its own inside the batch's: committed, its rows stay;
  // dropped uncommitted, only its own rows go.
  auto own_transaction = [](std::int64_t first, bool commit) -> RequestWrite {
    return [first, commit](Database& store) {
      auto lock = store.lock();
      auto transaction = Transaction::begin(lock.conn());
      ASSERT_TRUE(transaction) << transaction.error().display();
      for (std::int64_t n = first; n < first + 2; ++n) {
        ASSERT_TRUE(
            lock->exec("INSERT INTO written (n, in_transaction) VALUES (" + std::to_string(n) + ", 1)"));
      }
      if (commit) {
        ASSERT_TRUE(transaction->commit());
      }
    };
  };
  auto release = hold_the_queue();
  queue_write(db, row_write(1));
  queue_write(db, own_transaction(10, true));
  queue_write(db, own_transaction(20, false));
  queue_write(db, row_write(2));
  release->set_value();
  larkspan::testing::run_on_runtime(write_in_background(db, row_write(3)));
  EXPECT_EQ(testing::query_text(*db, "SELECT group_concat(n) FROM (SELECT n FROM written ORDER BY n)"),
            "1,2,3,10,11");
}

TEST_F(RequestWritesTest, ACleanStopWritesEverythingQueued) {
  for (std::int64_t n = 1; n <= 500; ++n) queue_write(db, row_write(n));
  runtime::shutdown();
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM written"), 500);
}

// Past its bound the queue still takes every write (none is dropped), but has no room: a
// connection waiting for room resumes once the writer has worked the queue down.
TEST_F(RequestWritesTest, AFullQueueTakesEveryWriteAndAWaitForRoomResumesOnceItDrains) {
  auto release = hold_the_queue();
  for (std::size_t n = 1; n <= kMostQueuedWrites; ++n) {
    EXPECT_TRUE(write_queue_has_room()) << n;
    queue_write(db, row_write(static_cast<std::int64_t>(n)));
  }
  EXPECT_FALSE(write_queue_has_room());
  std::atomic<int> past_the_bound{0};
  for (int i = 0; i < 3; ++i) queue_write(db, [&past_the_bound](Database&) { ++past_the_bound; });
  auto waited = boost::asio::co_spawn(runtime::executor(), wait_for_room(), boost::asio::use_future);
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "room while the queue is full";
  release->set_value();
  waited.get();
  larkspan::testing::run_on_runtime(write_in_background(db, row_write(0)));
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM written"), static_cast<std::int64_t>(kMostQueuedWrites) + 1);
  EXPECT_EQ(past_the_bound.load(), 3);
  EXPECT_TRUE(write_queue_has_room());
}

// Writes of one key (a provider's health row): a waiting one marked superseded is not run when
// the next of its key comes, which runs in its place; an unmarked one (a failure) always runs,
// in order. Every write's `done` runs either way.
TEST_F(RequestWritesTest, ALaterWriteOfAKeyStandsInForAWaitingOneMarkedSuperseded) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, bool>> writes;  // (key, superseded by the next), in order
    const char* ran;                                   // the writes run, by position
  };
  const std::vector<Case> cases = {
      {"successes of one provider", {{"a", true}, {"a", true}, {"a", true}}, "2"},
      {"another write between them", {{"a", true}, {"", false}, {"a", true}}, "2,1"},
      {"two providers", {{"a", true}, {"b", true}, {"a", true}, {"b", true}}, "2,3"},
      {"a failure between two successes", {{"a", true}, {"a", false}, {"a", true}}, "0,1,2"},
      {"a failure last", {{"a", true}, {"a", false}}, "0,1"},
      {"a failure first", {{"a", false}, {"a", true}, {"a", true}}, "0,2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = open();
    ASSERT_TRUE(store);
    std::mutex mutex;
    std::vector<int> ran;
    std::atomic<int> done{0};
    auto release = hold_the_queue();
    for (int i = 0; i < static_cast<int>(c.writes.size()); ++i) {
      HandedWrite write{store,
                        [&mutex, &ran, i](Database&) {
                          std::lock_guard lock(mutex);
                          ran.push_back(i);
                        },
                        [&done] { ++done; }};
      write.key = c.writes[i].first;
      write.superseded_by_next = c.writes[i].second;
      add_or_queue(nullptr, std::move(write));
    }
    release->set_value();
    larkspan::testing::run_on_runtime(write_in_background(store, [](Database&) {}));
    std::string order;
    for (int i : ran) order += (order.empty() ? "" : ",") + std::to_string(i);
    EXPECT_EQ(order, c.ran);
    EXPECT_EQ(done.load(), static_cast<int>(c.writes.size()));
  }
}

// A thread that needs the database while the queue works through a backlog (a request whose
// settings changed, a command) waits for the write running, not for the batch or the queue:
// the batch commits early and lets it in before taking the lock again.
TEST_F(RequestWritesTest, AThreadWaitingForTheLockGetsItAfterTheWriteRunning) {
  std::atomic<int> ran{0};
  auto first_ran = std::make_shared<std::promise<void>>();
  auto slow_write = [&ran, first_ran](Database& store) {
    auto lock = store.lock();
    (void)lock->exec("INSERT INTO written (n, in_transaction) VALUES (NULL, 1)");
    if (ran.fetch_add(1) == 0) first_ran->set_value();
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  };
  auto release = hold_the_queue();
  for (int i = 0; i < 2'000; ++i) queue_write(db, slow_write);
  release->set_value();
  first_ran->get_future().wait();
  const int before = ran.load();
  int at_lock = 0;
  {
    auto lock = db->lock();
    at_lock = ran.load();
  }
  EXPECT_LE(at_lock - before, 2) << "writes run while a thread waited for the lock";
  larkspan::testing::run_on_runtime(write_in_background(db, row_write(-1)));
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM written"), 2'001);
}

// A burst whose rows change more pages than the mark at which a commit copies the log into
// the file itself: the queue copies the log beside the lock and starts it afresh long before,
// so its file never reaches that mark (the log's file keeps the size it once reached).
TEST_F(RequestWritesTest, ABurstPastTheLogsMarkStartsTheLogAfreshBeforeACommitCopiesIt) {
  {
    auto lock = db->lock();
    ASSERT_TRUE(lock->exec("CREATE TABLE pages (key TEXT PRIMARY KEY, body BLOB NOT NULL)"));
  }
  const std::int64_t page = query_int(*db, "PRAGMA page_size");
  ASSERT_GT(page, 0);
  // About a page a row: a fifth more pages than the mark in all.
  const std::int64_t rows = kLogCopyInCommitPages * 6 / 5;
  auto release = hold_the_queue();
  for (std::int64_t n = 0; n < rows; ++n) {
    queue_write(db, [n, page](Database& store) {
      auto lock = store.lock();
      auto stmt = lock->prepare("INSERT INTO pages (key, body) VALUES (hex(randomblob(16)), zeroblob(?1))");
      if (stmt && stmt->bind_all(page * 3 / 4 + n % 7)) (void)stmt->run();
    });
  }
  release->set_value();
  larkspan::testing::run_on_runtime(write_in_background(db, row_write(1)));
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM pages"), rows);
  std::error_code ec;
  const auto log_bytes = std::filesystem::file_size(db_path().string() + "-wal", ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_LT(static_cast<std::int64_t>(log_bytes), kLogCopyInCommitPages * page)
      << "the log reached the mark of a copy inside a commit";
}

// A reader (a database browser) holds a snapshot while a burst writes more than the bound of
// the log's file: the log cannot start afresh meanwhile and its file grows past the bound. Once
// the reader lets go, the log is copied whole and starts afresh, and its file is cut back to
// the bound (without one it keeps its largest size until the program ends).
TEST_F(RequestWritesTest, TheLogsFileACaughtReaderGrewIsCutBackOnceTheLogStartsAfresh) {
  testing::exec(*db, "CREATE TABLE pages (key TEXT PRIMARY KEY, body BLOB NOT NULL)");
  const std::int64_t page = query_int(*db, "PRAGMA page_size");
  ASSERT_GT(page, 0);
  auto page_rows = [&](std::int64_t rows) {
    for (std::int64_t n = 0; n < rows; ++n) {
      queue_write(db, [n, page](Database& store) {
        auto lock = store.lock();
        auto stmt = lock->prepare("INSERT INTO pages (key, body) VALUES (hex(randomblob(16)), zeroblob(?1))");
        if (stmt && stmt->bind_all(page * 3 / 4 + n % 7)) (void)stmt->run();
      });
    }
    larkspan::testing::run_on_runtime(write_in_background(db, [](Database&) {}));
  };
  const auto log_file = db_path().string() + "-wal";
  auto log_bytes = [&] {
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(log_file, ec);
    return ec ? std::int64_t{-1} : static_cast<std::int64_t>(bytes);
  };
  {
    auto reader = raw();
    testing::exec(reader, "BEGIN");
    EXPECT_EQ(query_int(reader, "SELECT COUNT(*) FROM pages"), 0);
    // About a page a row: a quarter more than the bound.
    page_rows(kLogFileBytesAtMost / page * 5 / 4);
    ASSERT_GT(log_bytes(), kLogFileBytesAtMost) << "the reader did not hold the log";
    testing::exec(reader, "COMMIT");
  }
  // Rows go on being written, a few hundred at a time, until the log starts afresh.
  std::int64_t after = log_bytes();
  for (int round = 0; round < 150 && after > kLogFileBytesAtMost; ++round) {
    page_rows(200);
    after = log_bytes();
  }
  EXPECT_LE(after, kLogFileBytesAtMost) << "the log's file kept the size a reader let it grow to";
  EXPECT_GT(after, 0);
}

}  // namespace
}  // namespace larkspan::database
