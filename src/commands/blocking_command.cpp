/*
 * Registers a command whose handler only queues a job; the job fetches the database on the
 * blocking pool, runs the body and replies once, whether the body returned, failed or threw.
 */
#include "commands/blocking_command.hpp"

#include <boost/asio/post.hpp>
#include <exception>

#include "base/runtime/runtime.hpp"

namespace larkspan::commands {

AppResult<void> register_blocking(CommandTable& table, std::string_view name, std::string task_failure,
                                  DatabaseSource database, DatabaseBody body) {
  return table.register_async_deferred(
      name, [body = std::move(body), database = std::move(database), task_failure = std::move(task_failure)](
                CommandArgs args, Responder reply) {
        // The registered handler can run many times, so each job copies the body and database
        // source, but takes over its own arguments and responder.
        boost::asio::post(runtime::blocking_pool(), [body, database, task_failure, args = std::move(args),
                                                     reply = std::move(reply)]() mutable {
          // This preset answer stands when there is no source or it returns null. `db` holds
          // shared ownership until the body ends.
          CommandResult result = std::unexpected(CommandFailure(task_failure + "数据库尚未打开"));
          try {
            if (auto db = database ? database() : nullptr) result = body(args, *db);
          } catch (const std::exception& e) {
            result = std::unexpected(CommandFailure(task_failure + e.what()));
          } catch (...) {
            result = std::unexpected(CommandFailure(task_failure + "unknown failure"));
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
