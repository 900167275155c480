// Holds the database's write queue (the serial strand on the blocking pool) so a test can
// fill it or see what waits in it, until the returned promise is set; waits for what the
// queue holds to have run; and makes the database refuse writes as a full disk does.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <future>
#include <memory>
#include <string>

#include "base/runtime/runtime.hpp"
#include "database/request_writes.hpp"

namespace larkspan::testing {

/// Returns once the queue's strand is held; setting the promise lets it go on.
inline std::shared_ptr<std::promise<void>> hold_the_write_queue() {
  auto release = std::make_shared<std::promise<void>>();
  auto held = std::make_shared<std::promise<void>>();
  boost::asio::post(runtime::serial_blocking_strand(), [opened = release->get_future().share(), held] {
    held->set_value();
    opened.wait();
  });
  held->get_future().wait();
  return release;
}

/// Waits until every request write queued on the write queue so far has run (a test's rows are
/// in, and its background writes done, before the next test sets up its home).
inline void wait_for_queued_writes(const std::shared_ptr<database::Database>& db) {
  auto ran = std::make_shared<std::promise<void>>();
  auto done = ran->get_future();
  database::queue_write(
      db, [](database::Database&) {}, [ran] { ran->set_value(); });
  done.wait();
}

/// While alive (until make_room), the database refuses writes the way a full disk does: its own
/// connection may not grow the file past the pages it has, and the engine answers a write that
/// needs another page with SQLITE_FULL, "database or disk is full".
class FullDisk {
 public:
  explicit FullDisk(std::shared_ptr<database::Database> db) : db_(std::move(db)) {
    auto lock = db_->lock();
    // The table of write_needing_room, made while there is room.
    EXPECT_TRUE(lock->exec("CREATE TABLE IF NOT EXISTS full_disk_rows (body BLOB NOT NULL)"));
    EXPECT_TRUE(lock->exec("PRAGMA incremental_vacuum"));
    auto pages = lock->query_int("PRAGMA page_count");
    EXPECT_TRUE(pages);
    if (pages) {
      EXPECT_TRUE(lock->exec("PRAGMA max_page_count = " + std::to_string(*pages)));
    }
  }
  ~FullDisk() { make_room(); }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  void make_room() {
    auto lock = db_->lock();
    EXPECT_TRUE(lock->exec("PRAGMA max_page_count = 1073741823"));
  }

  /// A write that needs pages of its own: refused while the disk is full, stored once there is room.
  static database::RequestWrite write_needing_room() {
    return [](database::Database& store) {
      auto lock = store.lock();
      (void)lock->exec("INSERT INTO full_disk_rows (body) VALUES (zeroblob(100000))");
    };
  }

 private:
  std::shared_ptr<database::Database> db_;
};

}  // namespace larkspan::testing
