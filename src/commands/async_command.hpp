// Asynchronous command handlers written as coroutines on the shared runtime.
// Include only in the .cpp that binds such a handler (it pulls in Asio).
#pragma once

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <string>

#include "base/runtime/runtime.hpp"
#include "commands/command_table.hpp"

namespace larkspan::commands {

/// Binds an asynchronous command whose handler is a coroutine:
/// `boost::asio::awaitable<CommandResult> handler(CommandArgs args)` (the
/// arguments by value: the coroutine outlives the call). A handler that throws (a
/// blocking task of it that crashed included) answers `task_failure`, the command's own
/// code for it, or without one "Command {} failed: {}".
template <typename Fn>
AppResult<void> register_async_awaitable(CommandTable& table, std::string_view name, Fn handler,
                                         std::string task_failure = {}) {
  return table.register_async_deferred(
      name, [handler = std::move(handler), name = std::string(name), task_failure = std::move(task_failure)](
                CommandArgs args, Responder reply) {
        boost::asio::co_spawn(
            runtime::executor(), handler(std::move(args)),
            [reply = std::move(reply), name, task_failure](std::exception_ptr error, CommandResult result) {
              if (error && !task_failure.empty()) {
                reply(CommandOutcome{false, boost::json::value(task_failure)});
                return;
              }
              if (error) {
                std::string what = "unknown failure";
                try {
                  std::rethrow_exception(error);
                } catch (const std::exception& e) {
                  what = e.what();
                } catch (...) {
                }
                reply(CommandOutcome{false,
                                     boost::json::value(fmt::format("Command {} failed: {}", name, what))});
                return;
              }
              if (result) {
                reply(CommandOutcome{true, std::move(*result)});
              } else {
                reply(CommandOutcome{false, std::move(result.error().error)});
              }
            });
      });
}

}  // namespace larkspan::commands
