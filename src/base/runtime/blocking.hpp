// Awaiting blocking work: runs a function on the blocking pool and resumes the
// awaiting coroutine on its own executor with the result. Called by network
// code that must not block its thread; never runs the function inline.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

#include "base/runtime/runtime.hpp"

namespace larkspan::runtime {

/// Runs `fn` on `executor` (the blocking pool or a strand over it) and gives its
/// result back on the caller's executor. `fn` must not throw.
template <typename Executor, typename Fn>
boost::asio::awaitable<std::invoke_result_t<Fn>> run_on(Executor executor, Fn fn) {
  using R = std::invoke_result_t<Fn>;
  // Named values only inside the co_await: g++ 12 may destroy temporaries there twice.
  auto task = [fn = std::move(fn)]() mutable -> boost::asio::awaitable<R> { co_return fn(); };
  auto spawned = boost::asio::co_spawn(std::move(executor), std::move(task), boost::asio::use_awaitable);
  co_return co_await std::move(spawned);
}

/// Runs `fn` on the blocking pool and gives its result back on the caller's executor.
template <typename Fn>
boost::asio::awaitable<std::invoke_result_t<Fn>> on_blocking_pool(Fn fn) {
  return run_on(blocking_pool().get_executor(), std::move(fn));  // not a coroutine: no temporaries kept
}

}  // namespace larkspan::runtime
