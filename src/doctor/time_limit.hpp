// Waiting for work with a time limit: the awaiting coroutine resumes with the result, or
// with nothing once the limit has passed (the late result is then dropped). The work
// itself is not stopped; it must be bounded on its own.
#pragma once

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "base/runtime/runtime.hpp"

namespace larkspan::doctor {

namespace detail {

template <typename R>
struct LimitedResult {
  explicit LimitedResult(boost::asio::any_io_executor executor) : timer(executor) {}
  std::mutex mutex;
  std::optional<R> value;
  bool done = false;
  boost::asio::steady_timer timer;

  void finish(R result) {
    std::lock_guard lock(mutex);
    value = std::move(result);
    done = true;
  }
};

/// Waits in slices of at most 50 ms and looks for the result after each, so the result is
/// seen within one slice of its arrival without a wake-up racing the wait.
template <typename R>
boost::asio::awaitable<std::optional<R>> wait_limited(std::shared_ptr<LimitedResult<R>> state,
                                                      std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      if (state->done) co_return std::move(state->value);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return std::nullopt;
    state->timer.expires_after(
        std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(50)));
    boost::system::error_code ec;
    co_await state->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
}

}  // namespace detail

/// Runs `fn` on the blocking pool; its result, or nothing after `limit`.
template <typename Fn>
boost::asio::awaitable<std::optional<std::invoke_result_t<Fn>>> blocking_within(
    Fn fn, std::chrono::steady_clock::duration limit) {
  using R = std::invoke_result_t<Fn>;
  auto executor = co_await boost::asio::this_coro::executor;
  auto state = std::make_shared<detail::LimitedResult<R>>(executor);
  boost::asio::post(::larkspan::runtime::blocking_pool(),
                    [state, fn = std::move(fn)]() mutable { state->finish(fn()); });
  auto waiting = detail::wait_limited(state, limit);
  co_return co_await std::move(waiting);
}

/// Runs the awaitable on the shared runtime; its result, or nothing after `limit`.
template <typename R>
boost::asio::awaitable<std::optional<R>> awaitable_within(boost::asio::awaitable<R> work,
                                                          std::chrono::steady_clock::duration limit) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto state = std::make_shared<detail::LimitedResult<R>>(executor);
  boost::asio::co_spawn(::larkspan::runtime::executor(), std::move(work),
                        [state](std::exception_ptr error, R result) {
                          if (!error) state->finish(std::move(result));
                        });
  auto waiting = detail::wait_limited(state, limit);
  co_return co_await std::move(waiting);
}

}  // namespace larkspan::doctor
