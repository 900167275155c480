#include "database/request_writes.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/runtime/memory.hpp"
#include "base/runtime/runtime.hpp"
#include "base/support/notices.hpp"
#include "database/change_watch.hpp"
#include "database/lock_reentry.hpp"

namespace larkspan::database {

namespace {

struct QueuedWrite {
  std::shared_ptr<Database> db;
  RequestWrite write;
  /// Runs once the batch holding the write was committed (or failed for the write's own fault),
  /// or the write gave way: resumes a caller waiting for the write, or tells a queued write's
  /// owner it is done (none: nobody asks).
  std::function<void()> after;
  /// A caller waits for the write: it does not wait out the interval.
  bool waited_for = false;
  /// Counts toward the queue's bound (a producer with a bound of its own: not).
  bool bounded = true;
  /// See HandedWrite.
  std::string key = {};
  bool superseded_by_next = false;
  StoredRow row = StoredRow::Other;
};

/// A handed write as the queue keeps it (no caller waits for it).
QueuedWrite queued(HandedWrite&& write) {
  QueuedWrite out{std::move(write.db), std::move(write.write), std::move(write.done)};
  out.bounded = write.bounded;
  out.key = std::move(write.key);
  out.superseded_by_next = write.superseded_by_next;
  out.row = write.row;
  return out;
}

void run_one(Database& db, const RequestWrite& write) {
  try {
    write(db);
  } catch (const std::exception& e) {
    spdlog::error("[Database] background write failed: {}", e.what());
  }
}

using Clock = std::chrono::steady_clock;

/// What the writes of the transaction this thread's batch holds asked to run once it commits.
struct CommitActions {
  const Database* db = nullptr;
  std::vector<std::function<void()>> bookkeeping;  // run first
  std::vector<std::function<void()>> actions;
};
thread_local CommitActions* t_commit_actions = nullptr;

/// While alive, after_commit on this thread adds to `actions`.
class CollectingCommitActions {
 public:
  explicit CollectingCommitActions(CommitActions& actions) : previous_(t_commit_actions) {
    t_commit_actions = &actions;
  }
  ~CollectingCommitActions() { t_commit_actions = previous_; }
  CollectingCommitActions(const CollectingCommitActions&) = delete;
  CollectingCommitActions& operator=(const CollectingCommitActions&) = delete;

 private:
  CommitActions* previous_;
};

/// Runs what the writes of a committed batch asked for, all inside one read transaction:
/// what they read costs one transaction for the batch instead of one per statement.
void run_commit_actions(Connection& conn, CommitActions& commit) {
  if (commit.bookkeeping.empty() && commit.actions.empty()) return;
  const bool reading = conn.exec("BEGIN").has_value();
  for (auto* list : {&commit.bookkeeping, &commit.actions}) {
    for (auto& action : *list) {
      try {
        action();
      } catch (const std::exception& e) {
        spdlog::error("[Database] work after a commit failed: {}", e.what());
      }
    }
  }
  if (reading) (void)conn.exec("COMMIT");
}

/// Threads waiting for the lock get it before the next batch takes it again (a released
/// mutex goes to whoever asks first, and that is the writer taking it back at once).
void let_waiters_go_first(const Database& db) {
  const auto until = Clock::now() + kMostLockYield;
  while (lock_wanted(db) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

/// What one batch did.
struct BatchOutcome {
  /// The writes that are done (the others go in the next batch, in their order).
  std::size_t ran = 0;
  /// Committed with rows changed: the database takes writes.
  bool stored = false;
  /// The database refused the batch (its disk full, read-only): nothing of the writes not
  /// done is stored, and they are to be run again. The engine's message.
  std::optional<std::string> refused;
};

/// Runs writes of one batch (all on one database) with its lock held, inside one
/// transaction: one commit for the lot. Ends early, after the write running, once it held the
/// lock for kMostBatchLockHold or another thread waits for the lock. A statement the database
/// refuses ends the batch at once and rolls it back whole.
BatchOutcome run_batch(std::vector<QueuedWrite>& batch) {
  if (!batch.front().db) return {batch.size(), false, std::nullopt};
  Database& db = *batch.front().db;
  let_waiters_go_first(db);
  const LongerBusyWait patience(kRequestWriteBusyWaitMs);
  auto lock = db.lock("lk_dev_lib::database::request_writes");
  const LockReentry reentry(lock, db);
  const RefusalWatch refusals;
  const auto changes_before = sqlite3_total_changes64(lock->raw());
  // The write lock is taken at once: no statement inside meets a busy database half-way.
  // A lone write goes in a transaction too, so that a refusal part-way leaves none of it.
  auto began = lock->exec("BEGIN IMMEDIATE");
  if (!began) {
    if (refusals.refusal()) return {0, false, refusals.refusal()};
    spdlog::warn("[Database] request writes run one by one: {}", began.error().display());
  }
  const bool grouped = began.has_value();
  const auto held_since = Clock::now();
  CommitActions commit;
  commit.db = &db;
  std::size_t ran = 0;
  {
    std::optional<CollectingCommitActions> collecting;
    if (grouped) collecting.emplace(commit);
    while (ran < batch.size()) {
      run_one(db, batch[ran].write);
      // Its row is a write of its own from now on.
      if (batch[ran].row == StoredRow::RequestLogToCome) batch[ran].row = StoredRow::Other;
      ++ran;
      if (refusals.refusal()) break;
      // A last write left on its own would run without a transaction: it goes with this one.
      if (batch.size() - ran >= 2 && (lock_wanted(db) || Clock::now() - held_since >= kMostBatchLockHold))
        break;
    }
  }
  if (refusals.refusal()) {
    if (sqlite3_get_autocommit(lock->raw()) == 0) (void)lock->exec("ROLLBACK");
    // One by one, the writes before the refused one stored themselves.
    return {grouped ? 0 : ran - 1, false, refusals.refusal()};
  }
  const auto stored = [&] { return sqlite3_total_changes64(lock->raw()) > changes_before; };
  if (!grouped) return {ran, stored(), std::nullopt};
  if (sqlite3_get_autocommit(lock->raw()) != 0) {
    spdlog::error("[Database] a failure ended the transaction of {} request writes early", ran);
    return {ran, false, std::nullopt};
  }
  if (auto committed = lock->exec("COMMIT"); !committed) {
    // A full disk most often shows here, as the log's pages are written.
    if (sqlite3_get_autocommit(lock->raw()) == 0) (void)lock->exec("ROLLBACK");
    if (refusals.refusal()) return {0, false, refusals.refusal()};
    spdlog::error("[Database] {} request writes were not committed: {}", ran, committed.error().display());
    return {ran, false, std::nullopt};
  }
  run_commit_actions(*lock, commit);
  return {ran, stored(), std::nullopt};
}

/// Copies the write-ahead log back into the database file on a connection of its own, beside
/// the lock and on another pool thread, once the batches since the last copy have likely
/// written kCopyAfterPages pages. A copy inside a commit holds the lock while it writes and
/// syncs the file; run between batches on the writer's thread, its two syncs (tens of
/// milliseconds, and over a hundred on a busy disk) stopped the writer a fifth of its time
/// under a burst. The copy takes what the log held when it started while batches go on. The
/// log starts afresh only at a write that finds it copied whole, which a burst the copies run
/// beside never gives: once it holds kRestartAfterPages, the writer's thread waits for the copy
/// running, copies the rest itself (the lock let go, so nobody else waits) and its next batch
/// starts the log afresh. One copy at a time.
class LogCopies {
 public:
  /// After a batch on `db` committed and let the lock go (on the draining thread).
  void after_batch(const Database& db) {
    std::filesystem::path path;
    unsigned batches = 0;
    {
      std::unique_lock lock(mutex_);
      if (db.path() != path_) {
        path_ = db.path();
        batches_ = 0;
        every_ = kFirstEvery;
        restart_at_ = kRestartAfterPages;
      }
      if (every_ != kNever && log_pages(db) >= restart_at_) {
        copied_.wait(lock, [this] { return !copying_; });
        copying_ = true;
        batches_ = 0;
        path = path_;
        lock.unlock();
        const auto copy = passive_copy(path);
        lock.lock();
        copying_ = false;
        copied_.notify_all();
        // A copy a reader held back is tried again once the log grew by half the mark, not
        // after every batch.
        restart_at_ = copy && copy->log_pages > copy->copied_pages ? copy->log_pages + kRestartAfterPages / 2
                                                                   : kRestartAfterPages;
        return;
      }
      if (++batches_ < every_ || copying_) return;
      copying_ = true;
      path = path_;
      batches = std::exchange(batches_, 0);
    }
    boost::asio::post(runtime::blocking_pool(), [this, path = std::move(path), batches] {
      const auto copy = passive_copy(path);
      std::lock_guard lock(mutex_);
      copying_ = false;
      copied_.notify_all();
      if (path != path_) return;
      if (!copy) {
        every_ = kNever;  // not in write-ahead mode, or it cannot be opened: the copies in commits stand
        return;
      }
      // What the log held was written by these batches (and a few since, at most).
      const auto per_batch = std::max<std::int64_t>(1, copy->log_pages / static_cast<std::int64_t>(batches));
      every_ = static_cast<unsigned>(std::clamp<std::int64_t>(kCopyAfterPages / per_batch, 1, kMostEvery));
    });
  }

 private:
  static constexpr std::int64_t kCopyAfterPages = 3'000;
  /// 64 MiB of 4 KiB pages: the log grows past it by a batch at most, well short of the mark
  /// of a copy inside a commit.
  static constexpr std::int64_t kRestartAfterPages = 16'000;
  static_assert(kRestartAfterPages * 2 <= kLogCopyInCommitPages);
  static constexpr unsigned kFirstEvery = 4;
  static constexpr std::int64_t kMostEvery = 64;
  static constexpr unsigned kNever = ~0U;

  struct Copy {
    std::int64_t log_pages = 0;
    std::int64_t copied_pages = 0;
  };

  /// A passive copy (never waits for a lock); none when it cannot run.
  static std::optional<Copy> passive_copy(const std::filesystem::path& path) {
    auto own = Connection::open(path);
    if (!own) return std::nullopt;
    auto stmt = own->prepare("PRAGMA wal_checkpoint(PASSIVE);");
    if (!stmt) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    auto pages = stmt->column_int(1);
    auto copied = stmt->column_int(2);
    if (!pages || *pages < 0 || !copied) return std::nullopt;
    return Copy{*pages, *copied};
  }

  std::mutex mutex_;  // guards the members below
  std::condition_variable copied_;
  std::filesystem::path path_;
  unsigned batches_ = 0;
  unsigned every_ = kFirstEvery;
  std::int64_t restart_at_ = kRestartAfterPages;
  bool copying_ = false;
};

/// A local time as the log says it.
std::string local_time_text(std::chrono::system_clock::time_point at) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::localtime(std::chrono::system_clock::to_time_t(at)));
}

/// The writes that gave way while the database refused writes, by the rows they store.
struct GivenWay {
  std::size_t request_log_rows = 0;
  std::size_t access_log_rows = 0;
  std::size_t other_writes = 0;

  void count(StoredRow row) {
    switch (row) {
      case StoredRow::RequestLog:
      case StoredRow::RequestLogToCome:
        ++request_log_rows;
        break;
      case StoredRow::AccessLog:
        ++access_log_rows;
        break;
      case StoredRow::Other:
        ++other_writes;
        break;
    }
  }
  bool any() const { return request_log_rows + access_log_rows + other_writes > 0; }
};

/// Tells what a refusing database cost: in the log, on standard error (the log may sit on the
/// very disk that is full, and its rotation soon drops the line) and as a proxy notice, so the
/// user sees it without reading the log. `until` is "now" or "the stop".
void tell_rows_lost(const GivenWay& lost, std::chrono::system_clock::time_point since, std::string_view why,
                    std::string_view until) {
  auto told = fmt::format("{} request-log rows and {} access-log rows could not be stored",
                          lost.request_log_rows, lost.access_log_rows);
  if (lost.other_writes > 0) told += fmt::format(" (with {} other writes)", lost.other_writes);
  told +=
      fmt::format(": the database refused writes from {} until {} ({})", local_time_text(since), until, why);
  spdlog::error("[Database] {}", told);
  std::fprintf(stderr, "larkspan: %s\n", told.c_str());
  std::fflush(stderr);
  notices::push_notice(kRowsLostNotice, std::nullopt, std::nullopt, notices::NoticeSeverity::Error,
                       std::move(told));
}

/// The one queue of request writes. Its batches run on the serial blocking strand: one at
/// a time, so a held write lock ties up one pool thread, not all of them; the runtime owns
/// the strand, and a stop of the runtime runs what was posted to it first.
///
/// A batch the database refuses (its disk full, read-only) goes back to the front of the
/// queue, in its order, and is tried again every kRefusedWriteRetryEvery. Meanwhile the queue
/// always has room (nobody waits for a database that refuses writes), and past its bound
/// the oldest waiting writes give way to the new ones, counted; once a batch is stored again,
/// an error line says how many gave way, since when and why.
class WriteQueue {
 public:
  void push(QueuedWrite&& write) {
    const bool waited_for = write.waited_for;
    bool start = false;
    bool release = false;
    {
      std::lock_guard lock(mutex_);
      start = begin_drain(waited_for);
      admit(std::move(write));
      release = make_room();
    }
    if (start) schedule_drain(waited_for);
    if (release) release_given_way();
  }

  /// Queues the writes in order under one lock.
  void push_all(std::vector<HandedWrite>& writes) {
    if (writes.empty()) return;
    bool start = false;
    bool release = false;
    {
      std::lock_guard lock(mutex_);
      for (auto& write : writes) admit(queued(std::move(write)));
      start = begin_drain(false);
      release = make_room();
    }
    writes.clear();
    if (start) schedule_drain(false);
    if (release) release_given_way();
  }

  bool has_room() {
    std::lock_guard lock(mutex_);
    return held_ < kMostQueuedWrites || refusal_.has_value();
  }

 private:
  /// Since when the database refuses writes, why, and how many writes gave way since.
  struct Refusal {
    std::chrono::system_clock::time_point since;
    std::string why;
    GivenWay given_way;
  };

  /// Adds a write at the end, or runs it in the place of a waiting write of its key that it
  /// makes unneeded (the lock is held).
  void admit(QueuedWrite&& write) {
    if (!write.key.empty()) {
      auto found = latest_of_key_.find(write.key);
      if (found != latest_of_key_.end()) {
        QueuedWrite& waiting = *found->second;
        if (waiting.superseded_by_next && write.superseded_by_next && waiting.db == write.db) {
          waiting.write = std::move(write.write);
          if (write.after) {
            waiting.after = [first = std::move(waiting.after), then = std::move(write.after)] {
              if (first) first();
              then();
            };
          }
          return;
        }
      }
    }
    if (write.bounded) ++held_;
    ++entries_;
    waiting_.push_back(std::move(write));
    // Elements of a deque keep their place in memory while others are added at either end.
    if (!waiting_.back().key.empty()) latest_of_key_.insert_or_assign(waiting_.back().key, &waiting_.back());
  }

  /// Takes the first waiting write out (the lock is held).
  QueuedWrite take_front() {
    QueuedWrite& front = waiting_.front();
    if (!front.key.empty()) {
      if (auto found = latest_of_key_.find(front.key);
          found != latest_of_key_.end() && found->second == &front)
        latest_of_key_.erase(found);
    }
    QueuedWrite taken = std::move(front);
    waiting_.pop_front();
    return taken;
  }

  /// While the database refuses writes, the oldest waiting writes give way past the bound
  /// (the lock is held). True when release_given_way must be started.
  bool make_room() {
    if (!refusal_ || held_ <= kMostQueuedWrites) return false;
    return give_way_oldest(*refusal_, false);
  }

  /// The oldest waiting writes give way, counted in `refusal` and kept for release_given_way:
  /// until the bound holds again, or (`all`) every one (the lock is held). True when
  /// release_given_way must be started.
  bool give_way_oldest(Refusal& refusal, bool all) {
    while (!waiting_.empty() && (all || held_ > kMostQueuedWrites)) {
      QueuedWrite oldest = take_front();
      if (oldest.bounded) --held_;
      refusal.given_way.count(oldest.row);
      given_way_.push_back(std::move(oldest));
    }
    return !given_way_.empty() && !std::exchange(releasing_given_way_, true);
  }

  /// Runs the `after` of the writes that gave way and frees them, on another pool thread (not
  /// on the thread that queued the write that took their place).
  void release_given_way() {
    boost::asio::post(runtime::blocking_pool(), [this] {
      for (;;) {
        std::vector<QueuedWrite> taken;
        {
          std::lock_guard lock(mutex_);
          if (given_way_.empty()) {
            releasing_given_way_ = false;
            return;
          }
          taken.swap(given_way_);
        }
        for (auto& write : taken) {
          if (write.after) write.after();
        }
        const auto count = taken.size();
        taken.clear();
        std::lock_guard lock(mutex_);
        entries_ -= count;
      }
    });
  }

  /// A batch the database refused goes back to the front, in its order, and the queue tries
  /// again after a pause; at a stop it is not tried again (the stop would wait for a database
  /// that may never take it): everything waiting gives way.
  void refused(std::vector<QueuedWrite>& batch, std::size_t done, const std::string& why) {
    const bool stopping = runtime::stopping();
    bool first = false;
    bool release = false;
    std::optional<Refusal> ended;
    {
      std::lock_guard lock(mutex_);
      for (auto i = batch.size(); i > done; --i) waiting_.push_front(std::move(batch[i - 1]));
      batch.resize(done);
      if (!refusal_) {
        refusal_ = Refusal{std::chrono::system_clock::now(), why, {}};
        first = true;
      }
      if (stopping) {
        ended = std::exchange(refusal_, std::nullopt);
        release = give_way_oldest(*ended, true);
        draining_ = false;
      }
    }
    if (ended) {
      tell_rows_lost(ended->given_way, ended->since, ended->why, "the stop");
    } else if (first) {
      spdlog::error(
          "[Database] the database refuses writes ({}): the request rows wait in memory and are tried "
          "again every {} ms; past {} waiting, the oldest give way",
          why, kRefusedWriteRetryEvery.count(), kMostQueuedWrites);
    }
    if (release) release_given_way();
    if (!stopping) schedule_drain_after(kRefusedWriteRetryEvery);
  }

  /// After a batch was stored: ends a refusal and says what it cost.
  void stored_again() {
    std::optional<Refusal> ended;
    {
      std::lock_guard lock(mutex_);
      ended = std::exchange(refusal_, std::nullopt);
    }
    if (!ended) return;
    if (ended->given_way.any()) {
      tell_rows_lost(
          ended->given_way, ended->since,
          fmt::format("{}; past {} waiting writes the oldest gave way", ended->why, kMostQueuedWrites),
          "now");
    } else {
      spdlog::warn(
          "[Database] the database takes writes again; it refused them from {} until now ({}), and every "
          "request row that waited is stored",
          local_time_text(ended->since), ended->why);
    }
  }

  /// Whether the caller must start a drain for what it just queued (the lock is held).
  bool begin_drain(bool waited_for) {
    const bool idle = !draining_;
    draining_ = true;
    // While the database refuses writes the queue tries again after its pause, not sooner.
    if (refusal_) return false;
    // A caller waiting for its write does not wait out the interval.
    if (waited_for && !hurried_) {
      hurried_ = true;
      return true;
    }
    return idle;
  }

  void schedule_drain(bool waited_for) {
    if (waited_for) {
      boost::asio::post(runtime::serial_blocking_strand(), [this] { drain(); });
      return;
    }
    // The writes of one interval go in one batch: the first starts the interval's timer, the
    // others only join the queue (no thread is woken for them). A clean stop of the runtime
    // waits for the timer, so nothing queued is lost.
    schedule_drain_after(kRequestWriteInterval);
  }

  void schedule_drain_after(std::chrono::milliseconds pause) {
    auto timer = std::make_shared<boost::asio::steady_timer>(runtime::serial_blocking_strand(), pause);
    timer->async_wait([this, timer](const boost::system::error_code&) { drain(); });
  }

  /// Runs the writes waiting when it starts, in batches. What arrives meanwhile waits for the
  /// next interval (a caller waiting for its write posts a drain of its own): chasing it
  /// batch after batch would commit the same pages over and over in ever smaller batches.
  void drain() {
    std::size_t to_run = 0;
    {
      std::lock_guard lock(mutex_);
      to_run = waiting_.size();
    }
    for (;;) {
      std::vector<QueuedWrite> batch;
      std::shared_ptr<Database> db;
      {
        std::lock_guard lock(mutex_);
        hurried_ = false;
        if (waiting_.empty()) {
          draining_ = false;
          return;
        }
      }
      if (to_run == 0) {
        // Queued while this drain ran: the next interval's batch (draining_ stays set, so no
        // write starts a timer of its own).
        schedule_drain(false);
        return;
      }
      {
        std::lock_guard lock(mutex_);
        db = waiting_.front().db;
        batch.reserve(std::min(to_run, kMostWritesPerBatch));
        while (!waiting_.empty() && to_run > 0 && batch.size() < kMostWritesPerBatch &&
               waiting_.front().db == db) {
          batch.push_back(take_front());
          --to_run;
        }
      }
      const auto outcome = run_batch(batch);
      if (outcome.refused) {
        refused(batch, outcome.ran, *outcome.refused);
        if (!batch.empty()) finish(db, std::move(batch));
        return;
      }
      if (const auto ran = outcome.ran; ran < batch.size()) {
        // The rest goes first in the next batch, in its order.
        std::lock_guard lock(mutex_);
        for (auto i = batch.size(); i > ran; --i) waiting_.push_front(std::move(batch[i - 1]));
        to_run += batch.size() - ran;
        batch.resize(ran);
      }
      if (outcome.stored) stored_again();
      finish(db, std::move(batch));
    }
  }

  /// Ends the writes a batch is done with: runs their `after`, counts them out of the bound,
  /// and lets them go.
  void finish(const std::shared_ptr<Database>& db, std::vector<QueuedWrite>&& batch) {
    std::vector<std::function<void()>> resumes;
    for (auto& queued : batch) {
      if (queued.after) resumes.push_back(std::move(queued.after));
    }
    std::size_t ran_bounded = 0;
    for (const auto& queued : batch) ran_bounded += queued.bounded ? 1 : 0;
    {
      std::lock_guard lock(mutex_);
      held_ -= ran_bounded;
    }
    for (auto& resume : resumes) resume();
    if (db) log_copies_.after_batch(*db);
    release_elsewhere(std::move(batch), std::move(resumes));
  }

  /// Frees what the writes of a batch held on another pool thread, then counts them out.
  /// Most of it was allocated by the network threads, and each free goes back to the
  /// allocator arena of the thread that allocated it, whose lock those threads keep busy:
  /// freed on the writer's thread it took a third of the writer's time under a burst.
  void release_elsewhere(std::vector<QueuedWrite> batch, std::vector<std::function<void()>> resumes) {
    auto release = [this, batch = std::move(batch), resumes = std::move(resumes)]() mutable {
      const auto ran = batch.size();
      batch.clear();
      resumes.clear();
      bool emptied = false;
      {
        std::lock_guard lock(mutex_);
        entries_ -= ran;
        emptied = entries_ == 0;
      }
      // When the queue empties after a burst, the memory the writes held goes back.
      if (emptied) runtime::return_free_memory();
    };
    boost::asio::post(runtime::blocking_pool(), std::move(release));
  }

  LogCopies log_copies_;
  std::mutex mutex_;
  std::deque<QueuedWrite> waiting_;
  /// The last waiting write of each key (see HandedWrite::key).
  std::unordered_map<std::string, QueuedWrite*> latest_of_key_;
  std::size_t held_ = 0;     // bounded writes queued or running
  std::size_t entries_ = 0;  // all writes queued or running
  bool draining_ = false;
  bool hurried_ = false;  // a drain is posted for a waiting caller
  /// Set while the database refuses writes (from a refused batch to the next one stored).
  std::optional<Refusal> refusal_;
  /// Writes that gave way, until release_given_way lets them go.
  std::vector<QueuedWrite> given_way_;
  bool releasing_given_way_ = false;
};

WriteQueue& write_queue() {
  // Never destroyed: a pool thread may still drain it while the process exits.
  static auto* queue = new WriteQueue();
  return *queue;
}

}  // namespace

void after_commit(const Database& db, Connection& conn, std::function<void()> action, bool bookkeeping) {
  // Outside a write transaction nothing this connection wrote waits for a commit.
  if (sqlite3_txn_state(conn.raw(), nullptr) != SQLITE_TXN_WRITE) {
    action();
    return;
  }
  if (t_commit_actions != nullptr && t_commit_actions->db == &db) {
    (bookkeeping ? t_commit_actions->bookkeeping : t_commit_actions->actions).push_back(std::move(action));
  }
}

boost::asio::awaitable<void> write_in_background(std::shared_ptr<Database> db, RequestWrite write) {
  auto initiate = [&db, &write](auto handler) {
    auto executor = boost::asio::get_associated_executor(handler);
    auto resume = std::make_shared<decltype(handler)>(std::move(handler));
    auto after = [resume, executor] { boost::asio::post(executor, std::move(*resume)); };
    write_queue().push(QueuedWrite{std::move(db), std::move(write), after, true});
  };
  // Named values only inside the co_await: g++ 12 may destroy temporaries there twice.
  auto ran = boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      initiate, boost::asio::use_awaitable);
  co_await std::move(ran);
}

void queue_write(std::shared_ptr<Database> db, RequestWrite write) {
  write_queue().push(QueuedWrite{std::move(db), std::move(write), {}, false});
}

void queue_write(std::shared_ptr<Database> db, RequestWrite write, std::function<void()> when_ended) {
  write_queue().push(QueuedWrite{std::move(db), std::move(write), std::move(when_ended), false});
}

bool write_queue_has_room() { return write_queue().has_room(); }

boost::asio::awaitable<void> wait_for_room() {
  // A short timer on the caller's own executor, only while the queue is full: nothing of the
  // waiting connection is kept by the queue, so a stop of the server or the runtime ends the
  // wait as it ends any timer.
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor);
  while (!write_queue().has_room()) {
    timer.expires_after(kRoomCheckEvery);
    auto waited = timer.async_wait(boost::asio::use_awaitable);
    co_await std::move(waited);
  }
}

void queue_writes(std::vector<HandedWrite> writes) { write_queue().push_all(writes); }

namespace {

void queue_one(HandedWrite write) { write_queue().push(queued(std::move(write))); }

}  // namespace

WriteBundle::~WriteBundle() { close(); }

void WriteBundle::add(std::shared_ptr<Database> db, RequestWrite write, std::function<void()> done,
                      bool bounded) {
  add(HandedWrite{std::move(db), std::move(write), std::move(done), bounded});
}

void WriteBundle::add(HandedWrite handed) {
  // Under the lock, so what this bundle hands over reaches the queue in the order it came.
  std::lock_guard lock(mutex_);
  if (closed_) {
    queue_one(std::move(handed));
    return;
  }
  if (gathered_.empty()) gathered_.reserve(4);  // a request's few rows: one allocation
  gathered_.push_back(std::move(handed));
}

void WriteBundle::hand_off() {
  std::lock_guard lock(mutex_);
  if (gathered_.empty()) return;
  queue_writes(std::exchange(gathered_, {}));
}

void WriteBundle::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  if (gathered_.empty()) return;
  queue_writes(std::exchange(gathered_, {}));
}

void add_or_queue(WriteBundle* bundle, std::shared_ptr<Database> db, RequestWrite write,
                  std::function<void()> done, bool bounded) {
  add_or_queue(bundle, HandedWrite{std::move(db), std::move(write), std::move(done), bounded});
}

void add_or_queue(WriteBundle* bundle, HandedWrite write) {
  if (bundle != nullptr) {
    bundle->add(std::move(write));
    return;
  }
  queue_one(std::move(write));
}

}  // namespace larkspan::database
