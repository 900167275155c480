// The request path's database writes (provider health, request log, usage):
// one queue on the blocking pool that runs them one at a time in the order they
// came, each waiting as long as it takes for the database's write lock. Called
// by the proxy's request path; never runs a write on the caller's thread.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "database/database.hpp"

namespace larkspan::database {

/// One write; it takes the database lock itself (through the stores).
using RequestWrite = std::function<void(Database&)>;

/// How long one queued write waits for another connection's write lock.
inline constexpr int kRequestWriteBusyWaitMs = 120'000;

/// Runs `write` on the write queue and resumes the caller when it has run.
boost::asio::awaitable<void> write_in_background(std::shared_ptr<Database> db, RequestWrite write);

/// Queues `write` without waiting for it (the request goes on at once).
void queue_write(std::shared_ptr<Database> db, RequestWrite write);

}  // namespace larkspan::database
