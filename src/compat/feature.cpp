/*
 * Registers the compat commands and adapts each to the command table. Status and report handlers
 * turn what they read into record values, while the three saves share one template that parses the
 * argument, runs the save on the blocking pool and answers what was stored. Two closures, one for
 * the switch lock and one for the current provider, are built once at registration and look into
 * the feature context each time a save runs. That lets commands be registered before the proxy
 * service or the database exists.
 */
#include "compat/feature.hpp"

#include "base/runtime/blocking.hpp"
#include "codex/cli/codex_cli.hpp"
#include "codex/config/codex_config.hpp"
#include "codex/desktop_prefs/codex_desktop_prefs.hpp"
#include "codex/runtime_policy/codex_runtime_policy.hpp"
#include "commands/async_command.hpp"
#include "compat/feature_annotations.hpp"
#include "compat/feature_list.hpp"
#include "compat/managed_saves.hpp"
#include "providers/live/live.hpp"
#include "providers/takeover/proxy_service.hpp"
#include "proxy/model_routing/view.hpp"
#include "proxy/upstream/provider_adapter.hpp"
#include "usage/codex_compat/codex_compat.hpp"

namespace larkspan::compat {
namespace {

using boost::asio::awaitable;
using commands::CommandArgs;
using commands::CommandFailure;
using commands::CommandResult;
using commands::CommandTable;

/// The provider-switch lock of Codex, once the proxy service exists.
SwitchLock switch_lock(commands::FeatureContext& context) {
  // Captures the context by reference, so the context must outlive the registered commands. The
  // service is looked up on each call, not at registration.
  return [&context]() -> std::unique_lock<std::mutex> {
    if (auto service = context.proxy_service) return service->lock_switch("codex");
    // A default unique_lock owns no mutex: before the service exists the save goes ahead without
    // locking.
    return {};
  };
}

codex_config_write::ProviderDialect runtime_dialect(proxy::upstream::ProviderDialect dialect) {
  switch (dialect) {
    case proxy::upstream::ProviderDialect::Chat:
      return codex_config_write::ProviderDialect::ChatCompletions;
    case proxy::upstream::ProviderDialect::Anthropic:
      return codex_config_write::ProviderDialect::AnthropicMessages;
    case proxy::upstream::ProviderDialect::Responses:
      // Responses shares the final return, which also catches a value outside the enumerators.
      // With no default label, compilers that check switches can point out a newly added dialect.
      break;
  }
  return codex_config_write::ProviderDialect::Responses;
}

/// The provider current for Codex from the open database (none before the database opens).
CurrentProvider current_provider(commands::FeatureContext& context) {
  return [&context]() -> AppResult<std::optional<codex_config_write::RuntimeProvider>> {
    const auto database = context.database;
    // A missing database is a success holding no provider, not a failure, so a save can still go
    // ahead.
    if (!database) return std::optional<codex_config_write::RuntimeProvider>();
    auto provider = proxy::model_routing::current_codex_provider(*database);
    if (!provider) return fail(std::move(provider.error()));
    // Two layers are checked: the outer result says whether the lookup worked, the inner optional
    // whether a provider is current.
    if (!*provider) return std::optional<codex_config_write::RuntimeProvider>();
    codex_config_write::RuntimeProvider runtime;
    runtime.dialect = runtime_dialect(proxy::upstream::provider_dialect(**provider));
    runtime.config = providers::live::string_member((*provider)->settings_config, "config");
    return std::optional(std::move(runtime));
  };
}

/// A save command: reads "settings", runs the save on the blocking pool, answers the stored record.
template <typename Record, typename Save>
AppResult<void> register_save(CommandTable& table, std::string_view name, Save save) {
  return commands::register_async_awaitable(
      table, name, [save](CommandArgs args) -> awaitable<CommandResult> {
        auto given = args.record<Record>("settings");
        // Bad or missing settings end the command here, before the pool, the lock or the stored
        // record is touched.
        if (!given) co_return std::unexpected(CommandFailure(given.error()));
        // A named task: GCC 12 mishandles a capturing lambda temporary inside co_await.
        auto task = [save, record = std::move(*given)] { return save(record); };
        // The whole save runs as one task on one pool thread. The switch lock is a std::mutex
        // lock, which must be released by the thread that took it, so the save must not be split
        // across a co_await.
        auto saved = co_await runtime::on_blocking_pool(std::move(task));
        if (!saved) co_return std::unexpected(CommandFailure(std::move(saved.error())));
        // Answers the record the save returned, which was read back from the settings, not the one
        // the caller sent.
        co_return record::to_value(*saved);
      });
}

awaitable<CommandResult> compat_report(CommandArgs) {
  auto located = co_await runtime::on_blocking_pool(
      [] { return codex_cli::locate_codex_cli(codex_config::get_codex_config_dir()); });
  std::optional<std::string> version;
  // Without a located CLI the version stays empty and the report is still built, so a missing
  // Codex is not an error here.
  if (located) version = located->version;
  co_return record::to_value(co_await codex_compat::compat_status(std::move(version)));
}

awaitable<CommandResult> compat_remove_key(CommandArgs args) {
  auto key = args.text("key");
  if (!key) co_return std::unexpected(CommandFailure(key.error()));
  auto removed = co_await codex_compat::remove_key_command(codex_compat::compat_feed(), std::move(*key));
  if (!removed) co_return std::unexpected(CommandFailure(std::move(removed.error())));
  co_return *removed;
}

awaitable<CommandResult> feature_flags_status_command(CommandArgs) {
  // Building the status may start the codex program and wait for it, which would stall the
  // coroutine's own thread.
  auto status = co_await runtime::on_blocking_pool([] { return feature_flags_status(feature_list_cache()); });
  co_return record::to_value(status);
}

awaitable<CommandResult> feature_flags_annotations(CommandArgs) {
  // No pool wrapper is needed: the feed is a coroutine that moves its own file work to the pool.
  // It has no error result, so there is no failure branch.
  co_return record::to_value(co_await annotations_feed().annotations());
}

AppResult<void> register_commands(CommandTable& table, commands::FeatureContext& context) {
  const auto lock = switch_lock(context);
  const auto provider = current_provider(context);
  // The braces evaluate each registration in order before any result is checked, so one failure
  // does not stop the later ones from being registered.
  const auto steps = {
      commands::register_async_awaitable(table, "codex_compat_report", &compat_report),
      commands::register_async_awaitable(table, "codex_compat_remove_key", &compat_remove_key),
      table.register_sync("codex_desktop_prefs_status",
                          [](CommandArgs&) -> CommandResult {
                            return record::to_value(codex_desktop_prefs::read_current_prefs());
                          }),
      table.register_sync("codex_runtime_policy_status",
                          [](CommandArgs&) -> CommandResult {
                            return record::to_value(codex_runtime_policy::policy_status());
                          }),
      commands::register_async_awaitable(table, "codex_feature_flags_status", &feature_flags_status_command),
      commands::register_async_awaitable(table, "codex_feature_flags_annotations",
                                         &feature_flags_annotations),
      register_save<settings::CodexDesktopPrefsSettings>(
          table, "codex_desktop_prefs_save",
          [lock](const auto& record) { return save_desktop_prefs(record, lock); }),
      register_save<settings::CodexRuntimePolicySettings>(
          table, "codex_runtime_policy_save",
          [lock, provider](const auto& record) { return save_runtime_policy(record, lock, provider); }),
      register_save<settings::CodexFeatureFlagsSettings>(
          table, "codex_feature_flags_save",
          [lock](const auto& record) { return save_feature_flags(record, lock); }),
  };
  // Reports the first failure in list order. If the second and fifth registrations fail, the
  // caller sees the second only.
  for (const auto& step : steps)
    if (!step) return step;
  return {};
}

}  // namespace

// Sets just the name and the registration function; the other members keep their defaults.
commands::Feature feature() {
  commands::Feature compat;
  compat.name = "compat";
  compat.register_commands = &register_commands;
  return compat;
}

}  // namespace larkspan::compat
