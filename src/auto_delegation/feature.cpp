/*
 * Registers two commands, one that reports the auto-delegation status and one that saves its
 * settings. Both run through one wrapper, which moves the work to the blocking pool, finds the
 * proxy service and its database, calls the command's body and sends back its value or its
 * failure. Each body reads whether the Codex route is active and passes that on.
 */
#include "auto_delegation/feature.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/post.hpp>
#include <exception>
#include <functional>
#include <string>

#include "auto_delegation/status.hpp"
#include "base/runtime/runtime.hpp"
#include "commands/command_table.hpp"
#include "providers/takeover/proxy_service.hpp"
#include "proxy/model_routing/race_models.hpp"

namespace larkspan::auto_delegation {
namespace {

using commands::CommandArgs;
using commands::CommandFailure;
using commands::CommandOutcome;
using commands::CommandResult;
using commands::CommandTable;
using commands::Responder;
using providers::takeover::ProxyService;

constexpr std::string_view kStatusFailed = "读取智能分工状态失败。\n";
constexpr std::string_view kSaveFailed = "智能分工任务执行失败。\n";

using Body = std::function<CommandResult(CommandArgs&, ProxyService&, database::Database&)>;

// A route state that cannot be read counts as off, so the error is logged and the command itself
// goes on.
bool route_active(ProxyService& service) {
  auto active = providers::takeover::get_codex_route_endpoint(service);
  if (!active) {
    spdlog::warn("[AutoDelegation] 读取 Codex 本地路由状态失败，按未开启处理: {}", active.error().display());
    return false;
  }
  return *active;
}

/// Runs the body on the blocking pool; a task that cannot finish answers the prefix and its error.
AppResult<void> register_blocking(CommandTable& table, std::string_view name, std::string_view task_failed,
                                  Body body) {
  // `task_failed` is a view kept in the stored handler, so it must point at text that outlives the
  // command table; both callers pass constants.
  return table.register_async_deferred(name, [body = std::move(body), task_failed](CommandArgs args,
                                                                                   Responder reply) {
    // The body is copied because the registered handler can run again, while the arguments and the
    // responder belong to one call and are moved.
    boost::asio::post(runtime::blocking_pool(), [body, task_failed, args = std::move(args),
                                                 reply = std::move(reply)]() mutable {
      // This answer remains when something other than a `std::exception` is thrown, because the
      // empty catch below leaves it untouched.
      CommandResult result = std::unexpected(CommandFailure(std::string(task_failed) + "unknown failure"));
      try {
        auto service = args.state<ProxyService>();
        if (!service) {
          result = std::unexpected(CommandFailure(service.error()));
        } else if (auto db = (*service)->database(); !db) {
          result = std::unexpected(CommandFailure(std::string(task_failed) + "数据库尚未打开"));
        } else {
          result = body(args, **service, *db);
        }
      } catch (const std::exception& e) {
        result = std::unexpected(CommandFailure(std::string(task_failed) + e.what()));
      } catch (...) {
      }
      // Success, failure and exception all arrive here, so a request gets its reply from this one
      // place.
      if (result) {
        reply(CommandOutcome{true, std::move(*result)});
      } else {
        reply(CommandOutcome{false, std::move(result.error().error)});
      }
    });
  });
}

CommandResult status_command(CommandArgs&, ProxyService& service, database::Database& db) {
  const bool active = route_active(service);
  return record::to_value(build_status(db, active, std::nullopt));
}

CommandResult save_command(CommandArgs& args, ProxyService& service, database::Database& db) {
  auto given = args.record<settings::AutoDelegationSettings>("settings");
  if (!given) return std::unexpected(CommandFailure(given.error()));
  // Taken before the route is read and held until the save returns, so no switch under the same
  // lock can change the route in between.
  const auto guard = service.lock_switch("codex");
  const bool active = route_active(service);
  const PoolAdder add_to_pool = [](database::Database& database, const std::vector<std::string>& ids,
                                   bool route) { proxy::model_routing::race_models(database, ids, route); };
  auto saved = save(db, *given, active, add_to_pool);
  if (!saved) return std::unexpected(CommandFailure(std::move(saved.error())));
  return record::to_value(*saved);
}

AppResult<void> register_commands(CommandTable& table, commands::FeatureContext&) {
  // A failed first registration ends here, and the save command is then not registered.
  if (auto r = register_blocking(table, "auto_delegation_status", kStatusFailed, &status_command); !r)
    return r;
  return register_blocking(table, "auto_delegation_save", kSaveFailed, &save_command);
}

}  // namespace

commands::Feature feature() {
  commands::Feature delegation;
  delegation.name = "auto_delegation";
  delegation.register_commands = &register_commands;
  return delegation;
}

}  // namespace larkspan::auto_delegation
