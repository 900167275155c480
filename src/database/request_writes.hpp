// The request path's database writes (access log, provider health, request log, usage):
// one queue on the blocking pool that runs them in the order they came, the writes
// of a short interval committed together in one transaction, each batch waiting as
// long as it takes for the database's write lock; and the bundle that hands one request's
// rows to it in one push. Called by the proxy's request path; never runs a write on the
// caller's thread and never drops one the database can take: past its bound the queue still
// takes every write, and a connection waits for room before it reads its next request. A
// batch the database refuses (a full disk) is tried again until it is stored; meanwhile
// nobody waits for room, and past the bound the oldest waiting writes give way, counted as the
// request-log and access-log rows they would have stored; what was lost is told in the log, on
// standard error and as a proxy notice.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.hpp"

namespace larkspan::database {

/// One write; it takes the database lock itself (through the stores). In a batch the
/// lock is already this thread's, and the write runs inside the batch's transaction. A
/// batch the database refused is rolled back and run again later: a write writes from what it
/// holds, the same rows each time it runs, and leaves what it keeps for its `done`.
using RequestWrite = std::function<void(Database&)>;

/// The row a write stores, so that what a database refusing writes cost is told in the rows
/// the user lost (a reply writes a request-log row and an access-log row), not in writes.
enum class StoredRow : std::uint8_t {
  Other,       // a provider-health row, an access-log completion, ...
  RequestLog,  // a request-log row
  AccessLog,   // an access-log entry
  /// Work that works a request-log row out and queues it as a write of its own: it stands for
  /// the row until it ran (then the row's own write does), also when its batch was refused.
  RequestLogToCome,
};

/// How long one batch waits for another connection's write lock.
inline constexpr int kRequestWriteBusyWaitMs = 120'000;

/// Writes waiting in the queue (or running) past which the queue has no room: it still takes
/// every write, but a connection waits for room before it reads its next request (see
/// wait_for_room), so the queue grows past it by at most a few writes per connection. While
/// the database refuses writes, no connection waits: the oldest writes give way instead. Room
/// for a second or more at the proxy's full speed (tens of thousands of requests a second, a
/// few writes each) while the writer catches up: about 80 MB at the most.
inline constexpr std::size_t kMostQueuedWrites = 65'536;

/// How long the queue waits before it tries again a batch the database refused (its disk full,
/// read-only). Meanwhile the queue has room, whatever it holds: past kMostQueuedWrites the
/// oldest waiting writes give way to new ones, counted by the rows they store, and the count is
/// told once a batch is stored again, or at a stop while the database still refuses writes
/// (when every waiting write gives way): logged, written to standard error (the log may sit on
/// the very disk that is full) and raised as the proxy notice "request_rows_lost".
inline constexpr std::chrono::milliseconds kRefusedWriteRetryEvery{1000};

/// The kind of the proxy notice that tells how many rows a database refusing writes cost.
inline constexpr std::string_view kRowsLostNotice = "request_rows_lost";

/// Writes queued without a caller waiting for them are committed together once per interval,
/// counted from the first of them: queuing one wakes no thread.
inline constexpr std::chrono::milliseconds kRequestWriteInterval{20};

/// Most writes committed in one transaction (the lock is let go between batches). A burst's
/// batches end at kMostBatchLockHold first; each commit writes every page its rows changed
/// to the log, so fewer, larger commits write the pages their rows share once.
inline constexpr std::size_t kMostWritesPerBatch = 1024;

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

/// Runs `write` on the write queue and resumes the caller when it has run.
boost::asio::awaitable<void> write_in_background(std::shared_ptr<Database> db, RequestWrite write);

/// Queues `write` without waiting for it (the request goes on at once).
void queue_write(std::shared_ptr<Database> db, RequestWrite write);
/// The same, with `when_ended` run once the transaction holding the write ended, or the write
/// gave way (see HandedWrite::done).
void queue_write(std::shared_ptr<Database> db, RequestWrite write, std::function<void()> when_ended);

/// How often a connection waiting for room looks again.
inline constexpr std::chrono::milliseconds kRoomCheckEvery{2};

/// Whether the queue holds fewer than kMostQueuedWrites writes.
bool write_queue_has_room();
/// Resumes the caller once the queue has room (at once when it has). A connection asks it
/// after its reply went and before it reads its next request: a burst the writer cannot
/// keep up with waits there, never in a reply, and no write is dropped. A database that
/// refuses writes is not waited for.
boost::asio::awaitable<void> wait_for_room();

/// One write of several handed to the queue together (see queue_writes).
struct HandedWrite {
  std::shared_ptr<Database> db;
  RequestWrite write;
  /// Runs once, when the transaction holding the write ended (on the writer's thread), or
  /// when the write gave way to newer ones while the database refused writes (on another
  /// pool thread): never for a try the database refused.
  std::function<void()> done = {};
  /// Counts toward kMostQueuedWrites. False for writes whose producer holds its own bound.
  bool bounded = true;
  /// Writes with the same non-empty key write the same row: a write marked
  /// `superseded_by_next` that still waits when the next write of its key, marked too, is
  /// queued is not run; the next one runs in its place (its `done` runs after the earlier
  /// one's). A write of the key without the mark (a failure, counted on what is stored) is
  /// always run, in its order, and the next write of its key runs after it.
  std::string key = {};
  bool superseded_by_next = false;
  /// The row it stores (see StoredRow).
  StoredRow row = StoredRow::Other;
};

/// Queues the writes in their order, all in one push: at most one timer started, no thread
/// woken for them.
void queue_writes(std::vector<HandedWrite> writes);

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
  /// Gathers one write given whole (see HandedWrite).
  void add(HandedWrite write);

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
void add_or_queue(WriteBundle* bundle, HandedWrite write);

}  // namespace larkspan::database
