/*
 * Binds two commands to the scan: one reads the request, looks up the route flag on the blocking
 * pool and awaits the driver, the other answers at once with the saved view. An unreadable request
 * or a refused scan comes back as a command failure, which is how the driver's busy text reaches
 * the caller.
 */
#include "capability_scan/commands.hpp"

#include "base/runtime/blocking.hpp"
#include "capability_scan/driver.hpp"
#include "capability_scan/route_flag.hpp"
#include "capability_scan/snapshot.hpp"
#include "commands/async_command.hpp"

namespace larkspan::capability_scan {
namespace {

boost::asio::awaitable<commands::CommandResult> run_command(commands::CommandArgs args,
                                                            commands::FeatureContext* context) {
  auto request = args.opt_record<RunRequest>("request");
  if (!request) co_return std::unexpected(commands::CommandFailure(request.error()));
  auto service = context->proxy_service;
  auto flag_task = [service] { return route_active(service); };
  const bool active = co_await runtime::on_blocking_pool(std::move(flag_task));
  // A call without a request gets the defaults, free on and live off, so it selects the five free
  // checks.
  auto scan = run_requested_scan(active, request->value_or(RunRequest{}));
  auto view = co_await std::move(scan);
  if (!view) co_return std::unexpected(commands::CommandFailure(std::move(view.error())));
  co_return record::to_value(*view);
}

}  // namespace

AppResult<void> register_commands(commands::CommandTable& table, commands::FeatureContext& context) {
  // The handler keeps only this pointer, so the context must outlive the command's registration.
  auto* shared = &context;
  auto run = [shared](commands::CommandArgs args) { return run_command(std::move(args), shared); };
  if (auto bound = commands::register_async_awaitable(table, "capability_scan_run", std::move(run)); !bound) {
    return bound;
  }
  return table.register_sync("capability_scan_snapshot",
                             [](commands::CommandArgs&) -> commands::CommandResult {
                               return record::to_value(snapshot_with_state());
                             });
}

}  // namespace larkspan::capability_scan
