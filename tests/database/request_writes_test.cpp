// The request write queue on a real database file: writes waiting together commit in one
// transaction with the same rows as one by one, a failing write costs no other its row, a
// clean stop of the runtime writes everything queued, and a full queue refuses.
#include "database/request_writes.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/runtime/runtime.hpp"
#include "db_test_support.hpp"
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

  std::shared_ptr<Database> db;
};

TEST_F(RequestWritesTest, WritesWaitingTogetherCommitTogetherAndAFailingOneCostsNoOtherItsRow) {
  auto release = hold_the_queue();
  for (std::int64_t n = 1; n <= 200; ++n) {
    if (n == 50) {
      ASSERT_TRUE(queue_write(db, [](Database&) { throw std::runtime_error("a write that fails"); }));
    } else if (n == 100) {
      ASSERT_TRUE(queue_write(db, row_write(99)));  // the row exists: this write's insert fails
    } else {
      ASSERT_TRUE(queue_write(db, row_write(n)));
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
  ASSERT_TRUE(queue_write(db, row_write(1)));
  ASSERT_TRUE(queue_write(db, own_transaction(10, true)));
  ASSERT_TRUE(queue_write(db, own_transaction(20, false)));
  ASSERT_TRUE(queue_write(db, row_write(2)));
  release->set_value();
  larkspan::testing::run_on_runtime(write_in_background(db, row_write(3)));
  EXPECT_EQ(testing::query_text(*db, "SELECT group_concat(n) FROM (SELECT n FROM written ORDER BY n)"),
            "1,2,3,10,11");
}

TEST_F(RequestWritesTest, ACleanStopWritesEverythingQueued) {
  for (std::int64_t n = 1; n <= 500; ++n) ASSERT_TRUE(queue_write(db, row_write(n)));
  runtime::shutdown();
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM written"), 500);
}

// The queue holds a bounded number of writes: beyond it a write is refused at once (the
// caller learns it, the write never runs), and the queue takes writes again once it drains.
TEST_F(RequestWritesTest, AFullQueueRefusesWrites) {
  auto release = hold_the_queue();
  for (std::size_t n = 1; n <= kMostQueuedWrites; ++n) {
    ASSERT_TRUE(queue_write(db, row_write(static_cast<std::int64_t>(n)))) << n;
  }
  std::atomic<int> refused_ran{0};
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(queue_write(db, [&refused_ran](Database&) { ++refused_ran; }));
  release->set_value();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (query_int(*db, "SELECT COUNT(*) FROM written") < static_cast<std::int64_t>(kMostQueuedWrites) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  larkspan::testing::run_on_runtime(write_in_background(db, row_write(0)));
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM written"), static_cast<std::int64_t>(kMostQueuedWrites) + 1);
  EXPECT_EQ(refused_ran.load(), 0);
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
  for (int i = 0; i < 2'000; ++i) ASSERT_TRUE(queue_write(db, slow_write));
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

}  // namespace
}  // namespace larkspan::database
