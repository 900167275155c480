/*
 * Registers the judge's user-interface commands and holds their handlers. Handlers that simply
 * block are plain functions which a shared wrapper runs whole on the blocking pool; the probe and
 * the preview are coroutines that send their status or provider lookup there and await the rest. A
 * command that changes settings does so first, then brings Codex's MCP entry in line, then answers
 * with a newly built status. The database comes from a callable asked during each call, and both
 * it and the proxy service may be null.
 */
#include "quorvel/commands.hpp"

#include <spdlog/spdlog.h>

#include "base/runtime/blocking.hpp"
#include "base/support/text.hpp"
#include "commands/async_command.hpp"
#include "providers/takeover/proxy_service.hpp"
#include "proxy/model_routing/quorvel_candidates.hpp"
#include "proxy/model_routing/task_routing.hpp"
#include "proxy/model_routing/view.hpp"
#include "quorvel/availability.hpp"
#include "quorvel/connection.hpp"
#include "quorvel/judge_settings.hpp"
#include "quorvel/mcp_entry.hpp"
#include "quorvel/selection.hpp"
#include "quorvel/status.hpp"
#include "settings/accessors.hpp"

namespace larkspan::quorvel {

namespace asio = boost::asio;
using commands::CommandArgs;
using commands::CommandFailure;
using commands::CommandResult;
using providers::takeover::ProxyService;

namespace {

using DatabaseSource = std::function<std::shared_ptr<database::Database>()>;

/// Whether Codex is routed through the local proxy now (false, with a warning, when unreadable). Blocking.
bool route_active(ProxyService& service) {
  auto active = providers::takeover::get_codex_route_endpoint(service);
  if (!active) {
    spdlog::warn("[ModelCatalog] 读取 Codex 本地路由状态失败，按未开启处理: {}", active.error().display());
    return false;
  }
  return *active;
}

/// The status as the commands answer it. Blocking.
CommandResult status_of(const std::shared_ptr<ProxyService>& service,
                        const std::shared_ptr<database::Database>& db) {
  // Rereading the file first replaces the kept workspace reading, so the snapshot isn't built
  // beside one that may be five seconds old or more. Without a database the provider stays empty,
  // and without a service the route counts as inactive.
  refresh_workspace_services();
  std::optional<app_config::Provider> provider;
  if (db) provider = current_provider(*db);
  const bool active = service && route_active(*service);
  return record::to_value(status_snapshot(provider, active));
}

/// The judge's entry in Codex's live configuration follows the switches and availability. Blocking.
AppResult<void> reapply_entry(const std::shared_ptr<ProxyService>& service,
                              const std::shared_ptr<database::Database>& db) {
  // A missing service or database counts as success with nothing done, so callers see an error
  // only when the refresh itself fails.
  if (!service || !db) return {};
  return refresh_mcp_entry(*service, *db);
}

// Returns a shared owner, or null when the arguments carry no such state; callers have to test it
// before dereferencing.
std::shared_ptr<ProxyService> service_of(const CommandArgs& args) {
  auto service = args.state<ProxyService>();
  return service ? *service : nullptr;
}

// Wraps a blocking body as an awaitable command. The body and the database lookup both run on the
// pool thread, so the body sees the database as it is when the work starts, not when the command
// was registered. The arguments are moved into the job, which is mutable because the body takes
// them by non-const reference.
template <typename Fn>
AppResult<void> register_blocking_command(commands::CommandTable& table, std::string_view name,
                                          DatabaseSource db, Fn body) {
  return commands::register_async_awaitable(
      table, name, [db, body](CommandArgs args) -> asio::awaitable<CommandResult> {
        auto run = [db, body, args = std::move(args)]() mutable -> CommandResult { return body(args, db()); };
        co_return co_await runtime::on_blocking_pool(std::move(run));
      });
}

// The parameters are taken by value so that the coroutine frame owns them across its suspensions.
// The database is asked for again after the probe, and the status is built only then, so the
// answer can reflect what the probe found.
asio::awaitable<CommandResult> probe(CommandArgs args, DatabaseSource db) {
  auto probed = db();
  co_await run_capability_probe(std::move(probed));
  auto service = service_of(args);
  auto status = [service, db] { return status_of(service, db()); };
  co_return co_await runtime::on_blocking_pool(std::move(status));
}

// Runs one model selection for a task typed by the user and answers with the choice and its
// duration. The checks go from cheap to costly, and each failure ends the command with its own
// message before the judge is asked.
asio::awaitable<CommandResult> preview(CommandArgs args, DatabaseSource source) {
  auto task = args.text("task");
  if (!task) co_return std::unexpected(CommandFailure(task.error()));
  const std::string trimmed(text::trim(*task));
  // The limit counts bytes after trimming: 11,000 characters of three bytes each make 33,000 and
  // are refused, while 32,000 bytes surrounded by blanks pass.
  if (trimmed.empty() || trimmed.size() > 32'000) {
    co_return std::unexpected(CommandFailure(std::string("Provide a task of 1–32000 bytes")));
  }
  auto db = source();
  if (!db)
    co_return std::unexpected(
        CommandFailure(std::string("No Quorvel model is available on the current connection")));
  // The lambda holds its own reference to the database, and the workspace file is read before the
  // provider, so the availability check below runs after a new reading.
  auto load = [db] {
    refresh_workspace_services();
    return proxy::model_routing::current_codex_provider(*db);
  };
  auto provider = co_await runtime::on_blocking_pool(std::move(load));
  if (!provider) co_return std::unexpected(CommandFailure(provider.error()));
  if (!*provider || !is_available(**provider)) {
    co_return std::unexpected(
        CommandFailure(std::string("No Quorvel model is available on the current connection")));
  }
  // The empty check has to stay ahead of `back()`, which is undefined on an empty container.
  auto candidates = proxy::quorvel::routing_candidates((*provider)->id);
  if (candidates.empty())
    co_return std::unexpected(CommandFailure(std::string("No execution models are available")));
  // The clock starts after the provider lookup, so the reported time covers the selection and not
  // the file or database reads.
  const auto started = std::chrono::steady_clock::now();
  // The last candidate is copied out here because the list itself is moved into the call below.
  auto fallback = candidates.back();
  auto metadata = purpose_metadata("quorvel/preview");
  auto selection = co_await select_model(db, **provider, trimmed, std::move(candidates), std::move(fallback),
                                         std::move(metadata));
  QuorvelPreview out;
  out.selection = std::move(selection);
  // The cast drops fractions: 1999.9 ms is reported as 1999.
  out.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count());
  co_return record::to_value(out);
}

}  // namespace

// Registers every command even if an earlier one fails, then returns the first failure in
// registration order; commands registered before or after it are not taken back.
AppResult<void> register_commands(commands::CommandTable& table, commands::FeatureContext& context) {
  // Captures the context by reference, so the context must outlive the handlers in the table. In
  // return, a database set or replaced there later is picked up by the next call.
  DatabaseSource db = [&context] { return context.database; };
  std::vector<AppResult<void>> results;
  results.push_back(register_blocking_command(
      table, "quorvel_status", db,
      [](CommandArgs& args, auto database) { return status_of(service_of(args), database); }));
  results.push_back(register_blocking_command(
      table, "quorvel_save_settings", db, [](CommandArgs& args, auto database) -> CommandResult {
        auto switches = args.record<settings::QuorvelSettings>("settings");
        if (!switches) return std::unexpected(CommandFailure(switches.error()));
        if (auto stored = settings::set_quorvel(*switches); !stored)
          return std::unexpected(CommandFailure(stored.error()));
        // A failure here becomes the command's answer although the switches are already stored;
        // the two own-key commands log the same failure and still answer with the status.
        if (auto entry = reapply_entry(service_of(args), database); !entry) {
          return std::unexpected(CommandFailure(entry.error()));
        }
        return status_of(service_of(args), database);
      }));
  results.push_back(register_blocking_command(
      table, "quorvel_official_save", db, [](CommandArgs& args, auto database) -> CommandResult {
        auto official = args.record<settings::QuorvelOfficialSettings>("settings");
        if (!official) return std::unexpected(CommandFailure(official.error()));
        if (auto saved = validate_official_settings(*official); !saved) {
          return std::unexpected(CommandFailure(saved.error()));
        }
        if (auto entry = reapply_entry(service_of(args), database); !entry) {
          spdlog::warn("[Quorvel] MCP registration failed: {}", entry.error().display());
        }
        return status_of(service_of(args), database);
      }));
  results.push_back(register_blocking_command(
      table, "quorvel_official_clear", db, [](CommandArgs& args, auto database) -> CommandResult {
        if (auto cleared = clear_official_settings(); !cleared)
          return std::unexpected(CommandFailure(cleared.error()));
        if (auto entry = reapply_entry(service_of(args), database); !entry) {
          spdlog::warn("[Quorvel] MCP registration failed: {}", entry.error().display());
        }
        return status_of(service_of(args), database);
      }));
  // The lambda is no coroutine itself: it hands copies to `probe`, whose frame keeps them, so
  // nothing depends on the lambda staying alive.
  results.push_back(commands::register_async_awaitable(
      table, "quorvel_probe", [db](CommandArgs args) { return probe(std::move(args), db); }));
  results.push_back(commands::register_async_awaitable(
      table, "quorvel_preview", [db](CommandArgs args) { return preview(std::move(args), db); }));
  results.push_back(register_blocking_command(
      table, "quorvel_task_routing_log", db, [](CommandArgs&, auto database) -> CommandResult {
        // Without a database the answer is an empty list, not an error.
        boost::json::array list;
        if (database) {
          for (const auto& entry : proxy::task_routing::read_decision_log(*database)) {
            list.push_back(record::to_value(entry));
          }
        }
        return boost::json::value(std::move(list));
      }));
  for (auto& r : results) {
    if (!r) return r;
  }
  return {};
}

}  // namespace larkspan::quorvel
