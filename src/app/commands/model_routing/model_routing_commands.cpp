/*
 * Answers the model list commands without blocking the thread that dispatches them. Commands with
 * a synchronous body go through `register_blocking`, which runs them on the blocking pool, where
 * `run_body` finds the service and database, reads the route flag, calls the body and adds prices
 * to its view. The gateway fetch is a coroutine that takes the same steps but sends each blocking
 * one to the pool by itself. Both paths read the route state through `route_active`.
 */
#include "app/commands/model_routing/model_routing_commands.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/post.hpp>
#include <exception>

#include "base/runtime/blocking.hpp"
#include "base/runtime/frame_warning.hpp"
#include "base/runtime/runtime.hpp"
#include "base/support/record.hpp"
#include "commands/async_command.hpp"
#include "providers/takeover/quorvel_entry.hpp"
#include "proxy/model_routing/pool_edits.hpp"

namespace larkspan::commands::model_routing {

namespace mr = larkspan::proxy::model_routing;
using providers::takeover::ProxyService;

namespace {

// Ends with a line break, so the cause appended to it stands on its own line.
constexpr std::string_view kTaskFailed = "模型列表任务执行失败。\n";

using Body = std::function<mr::ViewResult(CommandArgs&, database::Database&, bool route_active)>;

/// Runs a body with the route flag on the blocking pool and answers the view with prices.
CommandResult run_body(CommandArgs& args, const Body& body) {
  auto service = args.state<ProxyService>();
  if (!service) return std::unexpected(CommandFailure(service.error()));
  // The handle may be null; it is tested here because the body receives a plain reference.
  auto db = (*service)->database();
  if (!db) return std::unexpected(CommandFailure(std::string(kTaskFailed) + "数据库尚未打开"));
  // Read before the body runs, so the body works with the route state from before its own edit.
  const bool active = route_active(**service);
  auto view = body(args, *db, active);
  if (!view) return std::unexpected(CommandFailure(view.error()));
  return record::to_value(mr::fill_pricing(*db, std::move(*view)));
}

// The handler can be called many times, so each call copies `body` into its posted work, while the
// arguments and the responder belong to that one call and are moved.
AppResult<void> register_blocking(CommandTable& table, std::string_view name, Body body) {
  return table.register_async_deferred(name, [body = std::move(body)](CommandArgs args, Responder reply) {
    boost::asio::post(runtime::blocking_pool(), [body, args = std::move(args),
                                                 reply = std::move(reply)]() mutable {
      // Starts as a failure so that the empty `catch (...)` below still leaves an answer to send:
      // "unknown failure".
      CommandResult result = std::unexpected(CommandFailure(std::string(kTaskFailed) + "unknown failure"));
      try {
        // An exception leaving the posted work would skip the reply, and the caller would go
        // unanswered; both handlers therefore turn it into a failed result.
        result = run_body(args, body);
      } catch (const std::exception& e) {
        result = std::unexpected(CommandFailure(std::string(kTaskFailed) + e.what()));
      } catch (...) {
      }
      // Each run reaches exactly one of these two replies.
      if (result) {
        reply(CommandOutcome{true, std::move(*result)});
      } else {
        reply(CommandOutcome{false, std::move(result.error().error)});
      }
    });
  });
}

/// The judge's MCP entry in Codex's live configuration, as the current provider wants it. Blocking.
AppResult<void> reapply_quorvel_entry(ProxyService& service, database::Database& db) {
  // The result has two layers: a failed lookup returns before the live entry is touched, while a
  // lookup that finds no provider goes on and counts as "entry not wanted".
  auto provider = mr::current_codex_provider(db);
  if (!provider) return fail(std::move(provider.error()));
  return providers::takeover::update_live_quorvel_entry(
      service, [&provider] { return *provider && providers::takeover::quorvel_entry_wanted(**provider); });
}

LK_ASIO_FRAME_WARNING_OFF
boost::asio::awaitable<CommandResult> fetch_models(CommandArgs args) {
  auto service = args.state<ProxyService>();
  if (!service) co_return std::unexpected(CommandFailure(service.error()));
  auto db = (*service)->database();
  if (!db) co_return std::unexpected(CommandFailure(std::string(kTaskFailed) + "数据库尚未打开"));
  // The work captures its own copy of the service handle. Reading the route state may block, so it
  // is awaited on the pool.
  auto read_route = [service = *service] { return route_active(*service); };
  const bool active = co_await runtime::on_blocking_pool(std::move(read_route));
  auto view = co_await mr::fetch_gateway_models(db, active);
  if (!view) co_return std::unexpected(CommandFailure(view.error()));
  // The gateway may now list a judge model, or no longer list it: the judge's entry follows.
  auto reapply = [service = *service, db] { return reapply_quorvel_entry(*service, *db); };
  // A failure here is only logged: the models have been fetched by now, and the command still
  // answers with them.
  if (auto registered = co_await runtime::on_blocking_pool(std::move(reapply)); !registered) {
    spdlog::warn("[Quorvel] MCP registration failed: {}", registered.error().display());
  }
  // `mutable` lets the lambda move the view on into `fill_pricing` instead of copying it.
  auto price = [db, view = std::move(*view)]() mutable { return mr::fill_pricing(*db, std::move(view)); };
  auto priced = co_await runtime::on_blocking_pool(std::move(price));
  co_return record::to_value(priced);
}
LK_ASIO_FRAME_WARNING_ON

}  // namespace

// Always gives a plain answer: a state that cannot be read is logged and counts as inactive, so
// the model list commands still work.
bool route_active(ProxyService& service) {
  auto active = providers::takeover::get_codex_route_endpoint(service);
  if (!active) {
    spdlog::warn("[ModelCatalog] 读取 Codex 本地路由状态失败，按未开启处理: {}", active.error().display());
    return false;
  }
  return *active;
}

// Every registration is attempted and its result collected; only then is the first failure
// returned. If the second fails, the later ones are bound all the same.
AppResult<void> register_commands(CommandTable& table) {
  std::vector<AppResult<void>> results;
  results.push_back(register_blocking(
      table, "model_routing_get",
      [](CommandArgs&, database::Database& db, bool active) { return mr::current_view(db, active); }));
  results.push_back(
      register_blocking(table, "model_routing_set_exposed",
                        [](CommandArgs& args, database::Database& db, bool active) -> mr::ViewResult {
                          // Arguments are checked in order before the database is edited, so a
                          // request lacking both reports `model` and changes nothing.
                          auto model = args.text("model");
                          if (!model) return fail(model.error());
                          auto exposed = args.boolean("exposed");
                          if (!exposed) return fail(exposed.error());
                          return mr::set_exposed(db, *model, *exposed, active);
                        }));
  results.push_back(
      register_blocking(table, "model_routing_set_picker_hidden",
                        [](CommandArgs& args, database::Database& db, bool active) -> mr::ViewResult {
                          auto model = args.text("model");
                          if (!model) return fail(model.error());
                          auto hidden = args.boolean("hidden");
                          if (!hidden) return fail(hidden.error());
                          return mr::set_picker_hidden(db, *model, *hidden, active);
                        }));
  results.push_back(
      register_blocking(table, "model_routing_remove_model",
                        [](CommandArgs& args, database::Database& db, bool active) -> mr::ViewResult {
                          auto model = args.text("model");
                          if (!model) return fail(model.error());
                          return mr::remove_model(db, *model, active);
                        }));
  results.push_back(
      register_blocking(table, "model_routing_update_model",
                        [](CommandArgs& args, database::Database& db, bool active) -> mr::ViewResult {
                          auto entry = args.record<settings::ModelEntry>("entry");
                          if (!entry) return fail(entry.error());
                          return mr::update_model(db, std::move(*entry), active);
                        }));
  // Registered as a coroutine because it awaits the gateway, which a synchronous `Body` cannot do.
  results.push_back(register_async_awaitable(table, "model_routing_fetch_models", &fetch_models));
  for (auto& r : results) {
    if (!r) return r;
  }
  return {};
}

}  // namespace larkspan::commands::model_routing
