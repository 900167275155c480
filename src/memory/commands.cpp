/*
 * Registers the memory commands and turns their results into command answers. Each handler checks
 * its arguments first and then moves file and database work to the blocking pool, so the coroutine
 * is not held up by it. Failures come on two levels: an exception becomes a prefixed text in the
 * outer result, while the work's own failure stays in the inner one, and handlers have to look at
 * both. Marking an entry goes through edit, push and status in that order, with the team memory
 * lock held for the edit alone.
 */
#include "memory/commands.hpp"

#include <boost/json/object.hpp>

#include "base/runtime/blocking.hpp"
#include "base/support/json_text.hpp"
#include "commands/async_command.hpp"
#include "memory/status.hpp"
#include "memory/sync.hpp"
#include "memory/team_mark_wrong.hpp"
#include "providers/takeover/proxy_service.hpp"

namespace larkspan::memory {

namespace asio = boost::asio;
using commands::CommandArgs;
using commands::CommandFailure;
using commands::CommandResult;

namespace {

/// Runs `fn` on the blocking pool; a body that throws answers `task_failure` and its text.
template <typename Fn>
asio::awaitable<std::expected<std::invoke_result_t<Fn>, std::string>> on_pool(Fn fn,
                                                                              std::string_view task_failure) {
  using R = std::invoke_result_t<Fn>;
  // The closure owns the function and a copy of the prefix, so it depends on no view while it runs
  // on the pool thread.
  auto guarded = [fn = std::move(fn),
                  task_failure = std::string(task_failure)]() mutable -> std::expected<R, std::string> {
    try {
      // When `fn` itself returns an expected, that value becomes the inner result and its failure
      // is not prefixed.
      return fn();
    } catch (const std::exception& e) {
      return std::unexpected(task_failure + e.what());
    } catch (...) {
      return std::unexpected(task_failure + "unknown failure");
    }
  };
  auto result = co_await runtime::on_blocking_pool(std::move(guarded));
  co_return result;
}

// Handles the inner result: its failure text becomes the command failure, its value a JSON value.
template <typename T>
CommandResult answer(const std::expected<T, std::string>& result) {
  if (!result) return std::unexpected(CommandFailure(result.error()));
  return record::to_value(*result);
}

/// The flags push of a mark: the outcome for the answer's channel; never fails.
asio::awaitable<team::TeamMemoryChannel> report_flags(const ConnectionLoader& load_connection,
                                                      std::filesystem::path data_dir) {
  team::TeamMemoryChannel outcome;
  // The loader is copied into the closure and runs on the pool, since it may block.
  auto load = [load_connection] { return load_connection(); };
  auto loaded = co_await runtime::on_blocking_pool(std::move(load));
  if (!loaded) {
    outcome.error = loaded.error().display();
    co_return outcome;
  }
  // No connection is not an error: the outcome keeps its default status and carries no text.
  if (!*loaded) co_return outcome;
  const sync::Connection connection = std::move(**loaded);
  outcome.origin = connection.service_origin;
  auto pushed = co_await sync::push_flags(connection, std::move(data_dir));
  if (!pushed) {
    // A failed push still reports the channel as ready and puts the reason in `error`; only a push
    // that answers false means not deployed.
    outcome.status = team::ChannelStatus::Ready;
    outcome.error = pushed.error();
  } else {
    outcome.status = *pushed ? team::ChannelStatus::Ready : team::ChannelStatus::NotDeployed;
  }
  co_return outcome;
}

}  // namespace

// Writes only the time and the repositories with their notes; the group counts and skipped folders
// of the collection are left out.
std::string export_document(const CollectionResult& collection) {
  boost::json::object document;
  document["schemaVersion"] = 1;
  document["generatedAt"] = collection.generated_at;
  document["repos"] = record::to_value(collection.repos);
  return json_text::pretty(document);
}

AppResult<void> register_commands(commands::CommandTable& table, commands::FeatureContext& context,
                                  CommandSources sources) {
  // The handlers run after this function has returned, so they share ownership of the sources. The
  // context is held as a plain pointer and has to outlive the table's handlers.
  auto shared = std::make_shared<CommandSources>(std::move(sources));
  commands::FeatureContext* ctx = &context;

  // Registration stops at the first failure, which is returned as it is.
  auto status = commands::register_async_awaitable(
      table, "codex_memory_team_status", [ctx](CommandArgs) -> asio::awaitable<CommandResult> {
        auto db = ctx->database;
        auto build = [db] {
          // No push happens in this command, so there is no channel outcome to pass.
          return status::team_memory_status(db.get(), MemoryPaths::current(), std::nullopt);
        };
        // The prefix ends with a line break, which puts the exception text on a line of its own.
        auto result = co_await on_pool(std::move(build), "读取团队记忆状态失败。\n");
        if (!result) co_return std::unexpected(CommandFailure(result.error()));
        co_return answer(*result);
      });
  if (!status) return status;

  auto apply = commands::register_async_awaitable(
      table, "codex_memory_team_apply", [ctx, shared](CommandArgs args) -> asio::awaitable<CommandResult> {
        auto use_channel = args.boolean("useChannel");
        if (!use_channel) co_return std::unexpected(CommandFailure(use_channel.error()));
        auto paths = MemoryPaths::current();
        auto result = co_await apply_team_memory(ctx->database, std::move(paths), *use_channel,
                                                 shared->load_connection);
        co_return answer(result);
      });
  if (!apply) return apply;

  auto mark = commands::register_async_awaitable(
      table, "codex_memory_team_mark_wrong",
      [ctx, shared](CommandArgs args) -> asio::awaitable<CommandResult> {
        auto slug = args.text("slug");
        if (!slug) co_return std::unexpected(CommandFailure(slug.error()));
        auto entry_id = args.text("entryId");
        if (!entry_id) co_return std::unexpected(CommandFailure(entry_id.error()));
        auto wrong = args.boolean("wrong");
        if (!wrong) co_return std::unexpected(CommandFailure(wrong.error()));
        // Read once and used for edit, push and status, so all three work on the same folders.
        const MemoryPaths paths = MemoryPaths::current();
        {
          // Held until the closing brace, also across the wait for the pool. The push and the
          // status read come after the release, so a slow service does not block other holders of
          // the lock.
          auto held = co_await team_memory_lock().acquire();
          auto edit = [paths, slug = *slug, entry_id = *entry_id, wrong = *wrong] {
            return team::mark_wrong(paths.codex_home, paths.data_dir, slug, entry_id, wrong);
          };
          auto marked = co_await on_pool(std::move(edit), "标记团队记忆失败。\n");
          if (!marked) co_return std::unexpected(CommandFailure(marked.error()));
          // The edit's own failure ends the command here, before anything is pushed.
          if (!*marked) co_return std::unexpected(CommandFailure(marked->error()));
        }
        // The mark is already stored at this point, so a push failure travels inside the status
        // answer instead of failing the command.
        auto outcome = co_await report_flags(shared->load_connection, paths.data_dir);
        auto db = ctx->database;
        auto build = [db, paths, outcome] { return status::team_memory_status(db.get(), paths, outcome); };
        auto result = co_await on_pool(std::move(build), "读取团队记忆状态失败。\n");
        if (!result) co_return std::unexpected(CommandFailure(result.error()));
        co_return answer(*result);
      });
  if (!mark) return mark;

  auto exported = commands::register_async_awaitable(
      table, "codex_memory_team_export", [](CommandArgs) -> asio::awaitable<CommandResult> {
        auto build = []() -> std::expected<std::string, std::string> {
          const auto paths = MemoryPaths::current();
          // Collects anew from the Codex home on each call and takes neither the lock nor the
          // database.
          auto collected = collect::collect_notes(paths.codex_home, paths.user_home);
          if (!collected) return std::unexpected(std::move(collected.error()));
          return export_document(*collected);
        };
        auto result = co_await on_pool(std::move(build), "导出团队记忆失败。\n");
        if (!result) co_return std::unexpected(CommandFailure(result.error()));
        if (!*result) co_return std::unexpected(CommandFailure(result->error()));
        // The answer is one JSON string that holds the formatted document, not a nested object.
        co_return boost::json::value(**result);
      });
  if (!exported) return exported;

  auto health_command = commands::register_async_awaitable(
      table, "codex_memory_health", [ctx, shared](CommandArgs) -> asio::awaitable<CommandResult> {
        auto build = [ctx, shared] {
          // The source is passed as a callable; without a configured one it yields a default
          // `OfferedModels`.
          const health::OfferedModelsSource source = [ctx, shared] {
            return shared->offered_models ? shared->offered_models(*ctx) : health::OfferedModels{};
          };
          return health::memory_health(source);
        };
        auto result = co_await on_pool(std::move(build), "读取记忆处理流程状态失败。\n");
        if (!result) co_return std::unexpected(CommandFailure(result.error()));
        co_return record::to_value(*result);
      });
  if (!health_command) return health_command;

  return commands::register_async_awaitable(
      table, "codex_memory_set_models", [ctx, shared](CommandArgs args) -> asio::awaitable<CommandResult> {
        auto model = args.opt_text("model");
        if (!model) co_return std::unexpected(CommandFailure(model.error()));
        auto change = [ctx, shared, model = *model]() -> std::expected<health::MemoryHealth, std::string> {
          // The provider-switch lock keeps switching, failover and takeover from rewriting
          // config.toml meanwhile; held on this pool thread until the report is made.
          auto service = ctx->proxy_service;
          // Declared outside the condition so the lock lasts until the lambda returns; without a
          // proxy service the guard stays empty.
          providers::takeover::SwitchGuard guard;
          if (service) guard = service->lock_switch("codex");
          const health::OfferedModelsSource source = [ctx, shared] {
            return shared->offered_models ? shared->offered_models(*ctx) : health::OfferedModels{};
          };
          // A refused change returns before the report is made. After a successful one the health
          // is read again, so the answer comes from a read made after the change.
          if (auto set = health::set_memory_models(source, model); !set) return std::unexpected(set.error());
          return health::memory_health(source);
        };
        auto result = co_await on_pool(std::move(change), "修改记忆模型失败。\n");
        if (!result) co_return std::unexpected(CommandFailure(result.error()));
        co_return answer(*result);
      });
}

}  // namespace larkspan::memory
