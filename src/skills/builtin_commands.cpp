/*
 * Adds two asynchronous commands to the table, which first look up the routing state and then do
 * their settings and file work as a blocking job. The routing answer goes into that job as a plain
 * flag. An error from the job ends as a command failure, while a good result is turned into a
 * record value.
 */
#include "skills/builtin_commands.hpp"

#include <spdlog/spdlog.h>

#include "base/runtime/blocking.hpp"
#include "commands/async_command.hpp"
#include "providers/takeover/proxy_service.hpp"
#include "skills/builtin_skills.hpp"

namespace larkspan::skills {
namespace builtin_commands_detail {
namespace {

namespace asio = boost::asio;
using commands::CommandArgs;
using commands::CommandFailure;
using commands::CommandResult;

/// Whether Codex routes through the local proxy; a failed lookup counts as no.
asio::awaitable<bool> routed(commands::FeatureContext& context) {
  auto service = context.proxy_service;
  if (!service) co_return false;
  // The job captures its own copy of the service handle, since it runs on the pool while this
  // coroutine is suspended.
  auto op = runtime::on_blocking_pool(
      [service] { return providers::takeover::get_codex_route_endpoint(*service); });
  auto answer = co_await std::move(op);
  if (!answer) {
    spdlog::warn("[BuiltinSkills] 读取 Codex 本地路由状态失败，按未开启处理: {}", answer.error().display());
    co_return false;
  }
  co_return *answer;
}

}  // namespace
}  // namespace builtin_commands_detail

// Both handlers keep a reference to the context, so it must outlive their use. The second command
// is registered only when the first succeeded.
AppResult<void> register_builtin_commands(commands::CommandTable& table, commands::FeatureContext& context) {
  using namespace builtin_commands_detail;
  auto status = commands::register_async_awaitable(
      table, "builtin_skills_status", [&context](CommandArgs) -> asio::awaitable<CommandResult> {
        auto route_op = routed(context);
        const bool route = co_await std::move(route_op);
        auto db = context.database;
        auto op = run_builtin_job(kStatusJobFailed,
                                  [db, route] { return builtin::model_race_status(db.get(), route); });
        auto answer = co_await std::move(op);
        if (!answer) co_return std::unexpected(CommandFailure(std::move(answer.error())));
        co_return record::to_value(*answer);
      });
  if (!status) return status;
  return commands::register_async_awaitable(
      table, "builtin_skills_save_model_race",
      [&context](CommandArgs args) -> asio::awaitable<CommandResult> {
        // The argument is checked before the first wait, so a malformed one costs no lookup and no
        // write.
        auto settings = args.record<settings::ModelRaceSkillSettings>("settings");
        if (!settings) co_return std::unexpected(CommandFailure(settings.error()));
        auto route_op = routed(context);
        const bool route = co_await std::move(route_op);
        auto db = context.database;
        auto op = run_builtin_job(kSaveJobFailed, [db, route, wanted = std::move(*settings)] {
          return builtin::save_model_race(db.get(), wanted, route);
        });
        // Two results are nested here: the outer one fails when the job itself threw, the inner
        // one carries the error text of save_model_race.
        auto job = co_await std::move(op);
        if (!job) co_return std::unexpected(CommandFailure(std::move(job.error())));
        auto& saved = *job;
        if (!saved) co_return std::unexpected(CommandFailure(std::move(saved.error())));
        co_return record::to_value(*saved);
      });
}

}  // namespace larkspan::skills
