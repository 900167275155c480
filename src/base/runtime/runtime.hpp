// The shared asynchronous runtime: one multi-threaded io_context that runs
// every asynchronous command and background task, and a thread pool for
// blocking work (files, database, child processes). Created lazily, once per
// process; tests may run without ever touching it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>
#include <type_traits>

namespace larkspan::runtime {

/// The shared io_context (started on first use with its worker threads).
boost::asio::io_context& io();

/// The executor of the shared io_context.
boost::asio::any_io_executor executor();

/// The blocking pool.
boost::asio::thread_pool& blocking_pool();
/// Two threads for blocking work that models large files, to read or rewrite them (a takeover
/// of a config.toml of many tables frees hundreds of MiB per command, a reading of its state
/// tens). A thread's malloc arena keeps up to the trim threshold of freed memory at its top even
/// after a trim: run on whichever pool thread is free, such work would leave that much in every
/// pool thread's arena.
boost::asio::thread_pool& file_edit_threads();
/// How many threads the blocking pool runs (twice the cores the process may use, at least 4).
unsigned blocking_pool_threads();

/// One strand on the blocking pool for work that must run one item at a time
/// (the queued database writes). It lives and dies with the pool.
using BlockingStrand = boost::asio::strand<boost::asio::thread_pool::executor_type>;
BlockingStrand& serial_blocking_strand();

/// Stops the runtime and joins its threads (process exit and tests).
void shutdown();

/// True from the start of `shutdown()` until the runtime is gone. What the runtime's
/// destruction ends (a connection's task, its buffers) asks this before it asks for the
/// runtime: `shutdown()` holds the runtime's lock while it destroys it.
bool stopping();

/// Runs `hook` when the current runtime stops, after its threads are joined and
/// before its io_context and pool are destroyed: process-wide holders of I/O
/// objects (a listening socket, a timer) let them go there.
void at_stop(std::function<void()> hook);

/// `at_stop` for what lives on `context`, when it is one of the current runtime's and the
/// runtime is not stopping; false otherwise (the hook is dropped, and no runtime is made).
bool at_context_stop(const boost::asio::execution_context& context, std::function<void()> hook);

/// Runs `fn` on the blocking pool; the future holds its result.
template <typename Fn>
auto spawn_blocking(Fn&& fn) -> std::future<std::invoke_result_t<Fn>> {
  using R = std::invoke_result_t<Fn>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<Fn>(fn));
  auto future = task->get_future();
  boost::asio::post(blocking_pool(), [task] { (*task)(); });
  return future;
}

}  // namespace larkspan::runtime
