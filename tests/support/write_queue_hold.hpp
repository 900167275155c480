// Holds the database's write queue (the serial strand on the blocking pool) so a test can
// fill it or see what waits in it, until the returned promise is set; and waits for what the
// queue holds to have run.
#pragma once

#include <boost/asio/post.hpp>
#include <future>
#include <memory>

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

}  // namespace larkspan::testing
