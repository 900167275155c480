// The request path's database writes (provider health, request log, usage):
// one queue on the blocking pool that runs them in the order they came, the writes
// of a short interval committed together in one transaction, each batch waiting as
// long as it takes for the database's write lock. Called by the proxy's request path;
// never runs a write on the caller's thread, and never holds more than a bounded queue.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "database/database.hpp"

namespace larkspan::database {

/// One write; it takes the database lock itself (through the stores). In a batch the
/// lock is already this thread's, and the write runs inside the batch's transaction.
using RequestWrite = std::function<void(Database&)>;

/// How long one batch waits for another connection's write lock.
inline constexpr int kRequestWriteBusyWaitMs = 120'000;

/// Most writes waiting in the queue (or running); a write beyond is refused.
inline constexpr std::size_t kMostQueuedWrites = 10'000;

/// Writes queued without a caller waiting for them are committed together once per interval,
/// counted from the first of them: queuing one wakes no thread.
inline constexpr std::chrono::milliseconds kRequestWriteInterval{20};

/// Most writes committed in one transaction (the lock is let go between batches).
inline constexpr std::size_t kMostWritesPerBatch = 256;

/// Runs `write` on the write queue and resumes the caller when it has run; a refused write
/// (the queue is full) resumes the caller at once without running.
boost::asio::awaitable<void> write_in_background(std::shared_ptr<Database> db, RequestWrite write);

/// Queues `write` without waiting for it (the request goes on at once). False when the
/// queue is full: the write is dropped unrun (a warning is logged) and the caller learns it.
bool queue_write(std::shared_ptr<Database> db, RequestWrite write);
/// The same, with `after_commit` run once the transaction holding the write ended (on the
/// writer's thread; not run when the write is refused).
bool queue_write(std::shared_ptr<Database> db, RequestWrite write, std::function<void()> after_commit);

}  // namespace larkspan::database
