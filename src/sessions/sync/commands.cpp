/*
 * Connects three session sync commands and the start-up step to the settings and the sync task.
 * Saving goes through validation to the settings store and then wakes the task, a manual run
 * awaits one locked pass and returns its report, and the state command gathers settings, resolved
 * paths and conflict counts. Settings and file work runs on the blocking pool, so the coroutines
 * don't hold up their executor.
 */
#include "sessions/sync/commands.hpp"

#include <boost/asio/awaitable.hpp>

#include "base/runtime/blocking.hpp"
#include "base/support/text.hpp"
#include "codex/collect/session_conflicts.hpp"
#include "commands/async_command.hpp"
#include "sessions/sync/session_files.hpp"
#include "sessions/sync/sync_paths.hpp"
#include "sessions/sync/sync_task.hpp"
#include "settings/accessors.hpp"

namespace larkspan::sessions::sync {
namespace asio = boost::asio;
using commands::CommandArgs;
using commands::CommandFailure;
using commands::CommandResult;

namespace {

/// Checks and stores the settings; the error code or the settings error otherwise.
AppResult<void> save_settings(CodexSessionSyncSettings wanted) {
  // Trimming comes first because the checks below treat empty as "not set": a name of two spaces
  // becomes empty and skips validation, while " mac " is validated and stored as "mac".
  wanted.sync_root_dir = std::string(text::trim(wanted.sync_root_dir));
  wanted.device_name = std::string(text::trim(wanted.device_name));
  wanted.device_id = std::string(text::trim(wanted.device_id));
  if (!wanted.device_name.empty()) {
    if (auto valid = validate_device_name(wanted.device_name); !valid) return valid;
  }
  if (!wanted.sync_root_dir.empty()) {
    if (auto valid = validate_sync_root(wanted.sync_root_dir); !valid) return valid;
  }
  // Saving never clears the identity of this installation.
  if (wanted.device_id.empty()) wanted.device_id = settings::get_codex_session_sync().device_id;
  return settings::set_codex_session_sync(std::move(wanted));
}

// Returns the stored settings next to the values resolved from them, so a caller can show what a
// pass would use even where a setting is blank. It walks the sessions folder to count conflicts,
// hence it must run on the blocking pool.
CodexSessionSyncState read_state() {
  CodexSessionSyncState state;
  state.settings = settings::get_codex_session_sync();
  const auto context = resolve_sync_root(state.settings);
  state.effective_sync_root_dir = path_text(context.sync_root);
  state.effective_device_name = context.device_name;
  state.sessions_dir = path_text(context.sessions_dir);
  state.last_report = last_report();
  const auto conflicts = codex_collect::count_conflict_files(context.sessions_dir);
  state.conflict_files = conflicts.files;
  state.conflict_bytes = conflicts.bytes;
  state.watch_limit_reached = watch_limit_reached();
  return state;
}

}  // namespace

AppResult<void> register_commands(commands::CommandTable& table, commands::FeatureContext&) {
  auto saved = commands::register_async_awaitable(
      table, "save_codex_session_sync_settings", [](CommandArgs args) -> asio::awaitable<CommandResult> {
        auto wanted = args.record<CodexSessionSyncSettings>("settings");
        if (!wanted) co_return std::unexpected(CommandFailure(wanted.error()));
        // The lambda owns the settings, so they outlive the suspension while the pool thread
        // works; save_settings takes its own copy to trim.
        auto store = [wanted = std::move(*wanted)] { return save_settings(wanted); };
        auto stored = co_await runtime::on_blocking_pool(std::move(store));
        if (!stored) co_return std::unexpected(CommandFailure(stored.error()));
        // Reached only after a successful save, so a rejected setting never wakes the task.
        wake_sync_task();
        co_return boost::json::value(true);
      });
  if (!saved) return saved;
  auto ran = commands::register_async_awaitable(
      table, "run_codex_session_sync", [](CommandArgs) -> asio::awaitable<CommandResult> {
        auto report = co_await run_locked_pass();
        // An empty result means the pass was cut short and has no report; errors of single files
        // are instead carried inside a returned report.
        if (!report) co_return std::unexpected(CommandFailure(std::string(kPassCutText)));
        co_return record::to_value(*report);
      });
  if (!ran) return ran;
  return commands::register_async_awaitable(table, "get_codex_session_sync_state",
                                            [](CommandArgs) -> asio::awaitable<CommandResult> {
                                              auto state = co_await runtime::on_blocking_pool(read_state);
                                              co_return record::to_value(state);
                                            });
}

void start(commands::FeatureContext&) { (void)start_sync_task(); }

}  // namespace larkspan::sessions::sync
