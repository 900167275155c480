// Watches the one connection of a database handle: every row inserted or updated, and the
// transaction that committed it (a row of a rolled-back transaction is forgotten).
// Tests use it to see which writes were committed together.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "database/database.hpp"

namespace larkspan::testing {

class CommitLog {
 public:
  struct Insert {
    std::string table;
    std::int64_t rowid = 0;
    std::size_t transaction = 0;  // the how-manieth commit, from 1
    bool updated = false;         // an update of a row in place, not an insert
  };

  explicit CommitLog(std::shared_ptr<database::Database> db) : db_(std::move(db)) {
    auto lock = db_->lock();
    sqlite3_update_hook(lock->raw(), &CommitLog::on_update, this);
    sqlite3_commit_hook(lock->raw(), &CommitLog::on_commit, this);
    sqlite3_rollback_hook(lock->raw(), &CommitLog::on_rollback, this);
  }
  ~CommitLog() {
    auto lock = db_->lock();
    sqlite3_update_hook(lock->raw(), nullptr, nullptr);
    sqlite3_commit_hook(lock->raw(), nullptr, nullptr);
    sqlite3_rollback_hook(lock->raw(), nullptr, nullptr);
  }
  CommitLog(const CommitLog&) = delete;
  CommitLog& operator=(const CommitLog&) = delete;

  /// The rows inserted.
  std::vector<Insert> inserts() const {
    std::lock_guard lock(mutex_);
    std::vector<Insert> inserted;
    for (const auto& write : committed_) {
      if (!write.updated) inserted.push_back(write);
    }
    return inserted;
  }
  /// The rows inserted or updated.
  std::vector<Insert> writes() const {
    std::lock_guard lock(mutex_);
    return committed_;
  }
  std::size_t commits() const {
    std::lock_guard lock(mutex_);
    return commits_;
  }

 private:
  static void on_update(void* self, int op, const char*, const char* table, sqlite3_int64 rowid) {
    auto& log = *static_cast<CommitLog*>(self);
    if (op != SQLITE_INSERT && op != SQLITE_UPDATE) return;
    std::lock_guard lock(log.mutex_);
    log.pending_.push_back(Insert{table, rowid, 0, op == SQLITE_UPDATE});
  }
  static int on_commit(void* self) {
    auto& log = *static_cast<CommitLog*>(self);
    std::lock_guard lock(log.mutex_);
    ++log.commits_;
    for (auto& insert : log.pending_) {
      insert.transaction = log.commits_;
      log.committed_.push_back(std::move(insert));
    }
    log.pending_.clear();
    return 0;
  }
  static void on_rollback(void* self) {
    auto& log = *static_cast<CommitLog*>(self);
    std::lock_guard lock(log.mutex_);
    log.pending_.clear();
  }

  std::shared_ptr<database::Database> db_;
  mutable std::mutex mutex_;
  std::vector<Insert> pending_;
  std::vector<Insert> committed_;
  std::size_t commits_ = 0;
};

}  // namespace larkspan::testing
