#include "database/request_writes.hpp"

#include <atomic>

#include <boost/asio/post.hpp>
#include <spdlog/spdlog.h>

#include "database/change_watch.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/memory.hpp"
#include "base/runtime/runtime.hpp"

namespace larkspan::database {

namespace {

/// The one strand the queued writes run on: a single write at a time, so a held
/// write lock ties up one pool thread, not all of them. The runtime owns it, so it
/// never outlives the pool (nor serves a pool stopped and made again).
runtime::BlockingStrand& write_strand() { return runtime::serial_blocking_strand(); }

/// Writes queued and not yet run; when the queue empties after a burst, the
/// memory the writes held is given back to the system.
std::atomic<std::size_t>& pending_writes() {
  static std::atomic<std::size_t> pending{0};
  return pending;
}

struct PendingWrite {
  PendingWrite() { pending_writes().fetch_add(1, std::memory_order_relaxed); }
  ~PendingWrite() {
    if (pending_writes().fetch_sub(1, std::memory_order_acq_rel) == 1) runtime::return_free_memory();
  }
};

bool run_write(const std::shared_ptr<Database>& db, const RequestWrite& write) {
  if (!db) return false;
  const LongerBusyWait patience(kRequestWriteBusyWaitMs);
  try {
    write(*db);
  } catch (const std::exception& e) {
    spdlog::error("[Database] background write failed: {}", e.what());
  }
  return true;
}

}  // namespace

boost::asio::awaitable<void> write_in_background(std::shared_ptr<Database> db, RequestWrite write) {
  // Named values only inside the co_await: g++ 12 may destroy temporaries there twice.
  auto queued = runtime::run_on(write_strand(), [pending = std::make_shared<PendingWrite>(), db = std::move(db),
                                                write = std::move(write)] { return run_write(db, write); });
  co_await std::move(queued);
}

void queue_write(std::shared_ptr<Database> db, RequestWrite write) {
  boost::asio::post(write_strand(), [pending = std::make_shared<PendingWrite>(), db = std::move(db),
                                     write = std::move(write)] { (void)run_write(db, write); });
}

}  // namespace larkspan::database
