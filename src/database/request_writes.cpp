#include "database/request_writes.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <spdlog/spdlog.h>

#include "database/change_watch.hpp"
#include "runtime/blocking.hpp"

namespace larkspan::database {

namespace {

using PoolStrand = boost::asio::strand<boost::asio::thread_pool::executor_type>;

/// The one strand the queued writes run on: a single write at a time, so a held
/// write lock ties up one pool thread, not all of them.
PoolStrand& write_strand() {
  static PoolStrand strand = boost::asio::make_strand(runtime::blocking_pool().get_executor());
  return strand;
}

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
  co_await runtime::run_on(write_strand(),
                           [db = std::move(db), write = std::move(write)] { return run_write(db, write); });
}

void queue_write(std::shared_ptr<Database> db, RequestWrite write) {
  boost::asio::post(write_strand(), [db = std::move(db), write = std::move(write)] { (void)run_write(db, write); });
}

}  // namespace larkspan::database
