/*
 * Connects the four clean-up commands to the scan, deletion and export code. Scan, delete and
 * export share one CleanupControl: each must get its permit or fails with kBusy, then resolves the
 * homes and awaits its work on the blocking pool. Errors travel back as text and become command
 * failures, while results become JSON values. Cancel only raises the shared flag, which the
 * deletion loop polls between entries.
 */
#include "sessions/cleanup/commands.hpp"

#include <memory>

#include "base/runtime/blocking.hpp"
#include "base/runtime/exit_signal.hpp"
#include "codex/cli/discovery.hpp"
#include "commands/async_command.hpp"
#include "sessions/cleanup/codex_running.hpp"
#include "sessions/cleanup/deletion.hpp"
#include "sessions/cleanup/disk_walk.hpp"
#include "sessions/cleanup/export_archive.hpp"
#include "sessions/cleanup/plan.hpp"
#include "sessions/cleanup/selection.hpp"

namespace larkspan::sessions::cleanup {

namespace {

using commands::CommandArgs;
using commands::CommandFailure;
using commands::CommandResult;

CommandResult failure(std::string_view text) { return std::unexpected(CommandFailure(std::string(text))); }

/// The `items` argument: a list of texts.
AppResult<std::vector<std::string>> requested_ids(const CommandArgs& args) {
  // One value that is not a string rejects the whole list, so ["a", 7] gives an error and not just
  // "a". Order and repeats are passed on as given, and an empty list is accepted.
  auto list = args.list("items");
  if (!list) return std::unexpected(list.error());
  std::vector<std::string> ids;
  ids.reserve(list->size());
  for (const auto& value : *list) {
    if (!value.is_string())
      return std::unexpected(args.arg_error("items", commands::invalid_type(value, "a string")));
    ids.emplace_back(value.get_string());
  }
  return ids;
}

// Only a failure to build the groups fails the scan. When no Codex tool is found, or its version
// is blank, those members simply keep their defaults.
std::expected<CleanPlan, std::string> scan(const CleanHomes& homes) {
  CleanPlan plan;
  plan.codex_home = display_path(homes.codex_home);
  plan.larkspan_home = display_path(homes.data_dir);
  try {
    plan.groups = build_clean_plan(homes);
  } catch (const std::exception&) {
    return std::unexpected(std::string(kScanFailed));
  }
  if (auto cli = codex_cli::locate_codex_cli(homes.codex_home)) {
    plan.codex_binary = display_path(cli->path);
    if (!cli->version.empty()) plan.codex_version = cli->version;
  }
  plan.generated_at = plan_time_text(std::chrono::system_clock::now());
  // True for this moment only; delete_items asks again before each entry that needs Codex stopped.
  plan.codex_running = codex_running();
  return plan;
}

// The parameter is taken by value so that the coroutine frame owns a share of the control while
// suspended.
boost::asio::awaitable<CommandResult> scan_command(std::shared_ptr<CleanupControl> control) {
  const auto permit = control->try_enter();
  // The permit is a local of the coroutine, so it is held across the co_await until the command
  // ends, on the failure paths too.
  if (!permit) co_return failure(kBusy);
  const CleanHomes homes = resolve_homes();
  auto work = [homes] { return scan(homes); };
  auto plan = co_await runtime::on_blocking_pool(std::move(work));
  if (!plan) co_return failure(plan.error());
  co_return record::to_value(*plan);
}

boost::asio::awaitable<CommandResult> delete_command(std::shared_ptr<CleanupControl> control,
                                                     CommandArgs args) {
  // Arguments are checked before the gate, so a malformed request reports its own error even while
  // another command runs.
  auto ids = requested_ids(args);
  if (!ids) co_return std::unexpected(CommandFailure(ids.error()));
  const auto permit = control->try_enter();
  if (!permit) co_return failure(kBusy);
  const CleanHomes homes = resolve_homes();
  auto work = [homes, ids = std::move(*ids), control]() -> std::expected<CleanResult, std::string> {
    DeleteTools tools;
    tools.codex_home = homes.codex_home;
    if (auto cli = codex_cli::locate_codex_cli(homes.codex_home)) tools.codex_binary = cli->path;
    // The lambda is needed because codex_running takes a path with a default, and a default
    // argument is lost when a function is stored directly in std::function<bool()>.
    tools.codex_running = [] { return codex_running(); };
    // Clears a cancel left from an earlier run, which would otherwise stop the loop at its first
    // entry. It comes after the permit, so a request refused as busy cannot wipe the cancel meant
    // for the running one.
    control->clear_cancel();
    return run_deletion(homes, ids, tools, *control);
  };
  auto result = co_await runtime::on_blocking_pool(std::move(work));
  if (!result) co_return failure(result.error());
  co_return record::to_value(*result);
}

boost::asio::awaitable<CommandResult> export_command(std::shared_ptr<CleanupControl> control,
                                                     CommandArgs args) {
  auto ids = requested_ids(args);
  if (!ids) co_return std::unexpected(CommandFailure(ids.error()));
  auto given = args.path("destination");
  if (!given) co_return std::unexpected(CommandFailure(given.error()));
  // No archive is begun once the exit has begun: it would only be cut again.
  if (runtime::exit_begun()) co_return failure(runtime::kStoppedAtExitText);
  const auto permit = control->try_enter();
  if (!permit) co_return failure(kBusy);
  const CleanHomes homes = resolve_homes();
  control->clear_cancel();
  // Runs before the pool is used, so a refused destination ends the command without starting an
  // export.
  auto destination = check_destination(*given);
  if (!destination) co_return failure(destination.error());
  auto work = [homes, ids = std::move(*ids), destination = std::move(*destination), control] {
    return run_export(homes, ids, destination, *control);
  };
  auto result = co_await runtime::on_blocking_pool(std::move(work));
  if (!result) co_return failure(result.error());
  co_return record::to_value(*result);
}

}  // namespace

// Stops at the first registration that fails and returns its error; commands added before it are
// not taken out again here.
AppResult<void> register_commands(commands::CommandTable& table, commands::FeatureContext&) {
  // One gate and one cancel flag for the life of the process.
  auto control = std::make_shared<CleanupControl>();
  // The handler is a plain lambda that passes its captured pointer by value, so the coroutine does
  // not depend on the lambda staying alive.
  if (auto added = commands::register_async_awaitable(
          table, "codex_clean_scan", [control](CommandArgs) { return scan_command(control); });
      !added)
    return added;
  if (auto added = commands::register_async_awaitable(
          table, "codex_clean_delete",
          [control](CommandArgs args) { return delete_command(control, std::move(args)); });
      !added)
    return added;
  if (auto added = commands::register_async_awaitable(
          table, "codex_clean_export",
          [control](CommandArgs args) { return export_command(control, std::move(args)); });
      !added)
    return added;
  // Takes no permit: the run it should stop is holding it, so asking for one would fail as busy.
  // With nothing running it still succeeds and returns null.
  return table.register_sync("codex_clean_cancel", [control](CommandArgs&) -> CommandResult {
    control->cancel();
    return boost::json::value(nullptr);
  });
}

}  // namespace larkspan::sessions::cleanup
