// Awaiting blocking work: runs a function on the blocking pool and resumes the
// awaiting coroutine on its own executor with the result. Called by network
// code that must not block its thread; never runs the function inline.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/runtime/runtime.hpp"

namespace larkspan::runtime {

/// Runs `fn` on `executor` (the blocking pool or a strand over it) and gives its
/// result back on the caller's executor; what `fn` throws is thrown in the caller.
/// The work is not a coroutine of its own and takes no part in the caller's
/// cancellation: a caller cancelled meanwhile (its connection ended by a stop)
/// resumes once `fn` has returned and meets the cancellation at its next wait.
template <typename Executor, typename Fn>
boost::asio::awaitable<std::invoke_result_t<Fn>> run_on(Executor executor, Fn fn) {
  using R = std::invoke_result_t<Fn>;
  using Kept = std::conditional_t<std::is_void_v<R>, std::monostate, R>;  // what travels back
  auto initiate = [&executor, &fn](auto handler) {
    auto back = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    boost::asio::post(executor, [fn = std::move(fn), handler = std::move(handler), back]() mutable {
      std::exception_ptr failure;
      std::optional<Kept> result;
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          result.emplace();
        } else {
          result.emplace(fn());
        }
      } catch (...) {
        failure = std::current_exception();
      }
      boost::asio::post(back.get_executor(),
                        [handler = std::move(handler), failure, result = std::move(result)]() mutable {
                          std::move(handler)(failure, std::move(result));
                        });
    });
  };
  // Named values only inside the co_await: g++ 12 may destroy temporaries there twice.
  auto ran = boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                         void(std::exception_ptr, std::optional<Kept>)>(
      initiate, boost::asio::use_awaitable);
  auto result = co_await std::move(ran);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

/// Runs `fn` on the blocking pool and gives its result back on the caller's executor.
template <typename Fn>
boost::asio::awaitable<std::invoke_result_t<Fn>> on_blocking_pool(Fn fn) {
  return run_on(blocking_pool().get_executor(), std::move(fn));  // not a coroutine: no temporaries kept
}

}  // namespace larkspan::runtime
