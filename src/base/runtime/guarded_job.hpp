// A blocking job that may fail itself: run on the blocking pool, an exception it throws
// becomes the job's failure text instead of reaching the awaiting coroutine. Used by the
// commands whose Parts give a blocking task that "did not complete" its own answer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "base/runtime/blocking.hpp"

namespace larkspan::runtime {

/// The job's result, or the text of what it threw ("unknown failure" for a non-standard throw).
template <typename Fn>
boost::asio::awaitable<std::expected<std::invoke_result_t<Fn>, std::string>> guarded_blocking_job(Fn fn) {
  using Outcome = std::expected<std::invoke_result_t<Fn>, std::string>;
  auto guarded = [fn = std::move(fn)]() mutable -> Outcome {
    try {
      return fn();
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    } catch (...) {
      return std::unexpected(std::string("unknown failure"));
    }
  };
  return on_blocking_pool(std::move(guarded));  // not a coroutine: no temporaries kept
}

}  // namespace larkspan::runtime
