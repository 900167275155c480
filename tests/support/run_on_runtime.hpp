// Runs one coroutine on the program's async runtime and waits for its result, for
// tests that drive asynchronous code from a plain test body.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/runtime/runtime.hpp"

namespace larkspan::testing {

/// The coroutine's result (an exception it throws is thrown again here).
template <typename T>
T run_on_runtime(boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(runtime::executor(), std::move(task), boost::asio::use_future).get();
}

}  // namespace larkspan::testing
