// The request path's database writes (access log, provider health, request log, usage):
// one queue on the blocking pool that runs them in the order they came, the writes
// of a short interval committed together in one transaction, each batch waiting as
// long as it takes for the database's write lock; and the bundle that hands one request's
// rows to it in one push. Called by the proxy's request path; never runs a write on the
// caller's thread, and never holds more than a bounded queue.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "database/database.hpp"

namespace larkspan::database {

/// One write; it takes the database lock itself (through the stores). In a batch the
/// lock is already this thread's, and the write runs inside the batch's transaction.
using RequestWrite = std::function<void(Database&)>;

/// How long one batch waits for another connection's write lock.
inline constexpr int kRequestWriteBusyWaitMs = 120'000;

/// Most writes waiting in the queue (or running); a write beyond is refused. Room for a
/// burst of a few seconds at the proxy's full speed (tens of thousands of requests a
/// second, two writes each) while the writer catches up: about 150 MB at the most.
inline constexpr std::size_t kMostQueuedWrites = 131'072;

/// Writes queued without a caller waiting for them are committed together once per interval,
/// counted from the first of them: queuing one wakes no thread.
inline constexpr std::chrono::milliseconds kRequestWriteInterval{20};

/// Most writes committed in one transaction (the lock is let go between batches).
inline constexpr std::size_t kMostWritesPerBatch = 256;

/// How long one batch holds the database lock at most before it commits what it ran (the
/// rest goes in the next batch). A batch also commits early, after the write running, when
/// another thread waits for the lock, and lets it in before it takes the lock again.
inline constexpr std::chrono::milliseconds kMostBatchLockHold{25};
/// How long the queue lets waiting threads go first between two batches at most.
inline constexpr std::chrono::milliseconds kMostLockYield{100};

/// Runs `action` once what the caller just wrote on `conn` (the connection of `db`, its lock
/// held) is committed: at once when the connection is not inside a write transaction (the
/// write committed itself), at the commit of the write-queue batch running the caller (on
/// the writer's thread, the lock still held, the actions of the batch inside one read
/// transaction), never when that batch is rolled back or the caller's own write transaction
/// is open (whether it commits is not known here). `action` must be short and must not block.
/// In a batch, the actions marked `bookkeeping` (what keeps running figures of the rows
/// written) run first, so the others read figures that count every row of the batch.
void after_commit(const Database& db, Connection& conn, std::function<void()> action,
                  bool bookkeeping = false);

/// Runs `write` on the write queue and resumes the caller when it has run; a refused write
/// (the queue is full) resumes the caller at once without running.
boost::asio::awaitable<void> write_in_background(std::shared_ptr<Database> db, RequestWrite write);

/// Queues `write` without waiting for it (the request goes on at once). False when the
/// queue is full: the write is dropped unrun (a warning is logged) and the caller learns it.
bool queue_write(std::shared_ptr<Database> db, RequestWrite write);
/// The same, with `when_ended` run once the transaction holding the write ended (on the
/// writer's thread; not run when the write is refused).
bool queue_write(std::shared_ptr<Database> db, RequestWrite write, std::function<void()> when_ended);

/// One write of several handed to the queue together (see queue_writes).
struct HandedWrite {
  std::shared_ptr<Database> db;
  RequestWrite write;
  /// Runs once: when the transaction holding the write ended (on the writer's thread), or at
  /// once when the full queue refused the write.
  std::function<void()> done;
  /// Counts toward kMostQueuedWrites. False for writes whose producer holds its own bound
  /// (such writes are never refused here).
  bool bounded = true;
};

/// Queues the writes in their order, all in one push: at most one timer started, no thread
/// woken for them. A bounded write the full queue refuses is dropped unrun (a warning is
/// logged) and its `done` runs at once. Returns how many were refused.
std::size_t queue_writes(std::vector<HandedWrite> writes);

/// The rows one proxied request records (its access-log entry, its request-log row, its
/// provider-health row), gathered while the request is handled and handed to the queue
/// together: one push per request. The server makes one per request; the access log, the
/// router and the usage recorder add to it. Holds no more than one request's rows.
class WriteBundle {
 public:
  WriteBundle() = default;
  /// Hands over what is still gathered: a request that ends early loses none of its rows.
  ~WriteBundle();
  WriteBundle(const WriteBundle&) = delete;
  WriteBundle& operator=(const WriteBundle&) = delete;

  /// Gathers one write (see HandedWrite for `done` and `bounded`). Once the bundle is
  /// closed, the write is queued at once on its own.
  void add(std::shared_ptr<Database> db, RequestWrite write, std::function<void()> done = {},
           bool bounded = true);

  /// Hands what was gathered to the write queue in one push (nothing when empty); the bundle
  /// gathers again afterwards.
  void hand_off();
  /// Hands off what was gathered; what is added later is queued at once.
  void close();

 private:
  std::mutex mutex_;
  std::vector<HandedWrite> gathered_;
  bool closed_ = false;
};

/// Adds to `bundle` when there is one, else queues the write on its own.
void add_or_queue(WriteBundle* bundle, std::shared_ptr<Database> db, RequestWrite write,
                  std::function<void()> done = {}, bool bounded = true);

}  // namespace larkspan::database
