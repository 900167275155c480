/*
 * Registers the commands that start, restart and query the ChatGPT desktop app. Each handler moves
 * its blocking app call to the thread pool through `on_pool` and suspends until the result is
 * back. Launches and restarts share `run_launch`, which takes a ready-made success answer and
 * hands it out only if the action worked. Errors come in two layers, a task that threw and an
 * action that reported failure, and both end up as a `CommandFailure`.
 */
#include "sessions/desktop/commands.hpp"

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <expected>

#include "base/runtime/blocking.hpp"
#include "base/support/record.hpp"
#include "codex/desktop/chatgpt_app.hpp"
#include "codex/desktop/desktop_session.hpp"
#include "commands/async_command.hpp"
#include "providers/takeover/proxy_service.hpp"
#include "proxy/upstream/chatgpt_launch.hpp"

namespace larkspan::sessions::desktop {
namespace asio = boost::asio;
using commands::CommandArgs;
using commands::CommandFailure;
using commands::CommandResult;

namespace {

// The answer of "launch_codex_login". `mode` carries the text of the parsed mode, not the caller's
// raw input.
struct CodexLoginLaunch {
  bool launched = true;
  std::string mode;
  static constexpr auto schema() {
    using namespace record;
    return define("CodexLoginLaunch", field("launched", &CodexLoginLaunch::launched),
                  field("mode", &CodexLoginLaunch::mode));
  }
};

// Sent with its defaults by the launch and restart commands, so a success reads as launched with
// no restart required.
struct DesktopLaunchResult {
  bool launched = true;
  bool restart_required = false;
  static constexpr auto schema() {
    using namespace record;
    return define("DesktopLaunchResult", field("launched", &DesktopLaunchResult::launched),
                  field("restartRequired", &DesktopLaunchResult::restart_required));
  }
};

// `active_turns` is written as null when there is no running proxy server to ask, which keeps
// "unknown" apart from 0. `restart_supported` keeps its default in the handler below.
struct DesktopRuntimeStatus {
  bool installed = false;
  bool running = false;
  std::optional<std::uint64_t> active_turns;
  bool restart_supported = true;
  static constexpr auto schema() {
    using namespace record;
    using S = DesktopRuntimeStatus;
    return define("DesktopRuntimeStatus", field("installed", &S::installed), field("running", &S::running),
                  field("activeTurns", &S::active_turns).write_null(),
                  field("restartSupported", &S::restart_supported));
  }
};

/// Runs blocking work on the pool; a failure of the task itself gives `abnormal`.
template <typename Fn>
asio::awaitable<std::expected<std::invoke_result_t<Fn>, std::string>> on_pool(Fn fn, std::string abnormal) {
  using R = std::invoke_result_t<Fn>;
  // Exceptions are caught inside the task, on the pool thread, and replaced by the fixed text;
  // their own message is dropped. When `fn` itself returns a result type, the caller gets one
  // result inside another and must test both.
  auto guarded = [fn = std::move(fn), abnormal = std::move(abnormal)]() -> std::expected<R, std::string> {
    try {
      return fn();
    } catch (const std::exception&) {
      return std::unexpected(abnormal);
    } catch (...) {
      return std::unexpected(abnormal);
    }
  };
  co_return co_await runtime::on_blocking_pool(std::move(guarded));
}

// Runs one app action with the launch hooks and maps the outcome to a command answer. `success` is
// built before the launch and is discarded on failure.
asio::awaitable<CommandResult> run_launch(AppResult<void> (*action)(const codex_desktop::ChatGptLaunchHooks&),
                                          std::string abnormal, boost::json::value success) {
  // The hooks are fetched inside the task, so that call also runs on the pool and under the
  // exception guard.
  auto work = [action] { return action(proxy::upstream::chatgpt_launch_hooks()); };
  auto done = co_await on_pool(std::move(work), std::move(abnormal));
  // The outer test catches a task that ended with an exception and answers with `abnormal`; the
  // inner one passes on the error the action returned. `*done` may only be read after the first
  // test.
  if (!done) co_return std::unexpected(CommandFailure(done.error()));
  if (!*done) co_return std::unexpected(CommandFailure(done->error()));
  co_return success;
}

}  // namespace

// Attempts all registrations even after one has failed, then reports the first failure in
// registration order. `context` must outlive the registered commands, because the runtime status
// handler keeps a reference to it.
AppResult<void> register_commands(commands::CommandTable& table, commands::FeatureContext& context) {
  std::vector<AppResult<void>> results;
  results.push_back(commands::register_async_awaitable(
      table, "launch_codex_login", [](CommandArgs args) -> asio::awaitable<CommandResult> {
        auto text = args.text("mode");
        if (!text) co_return std::unexpected(CommandFailure(text.error()));
        // An unknown mode ends the command before anything is launched. The mode otherwise only
        // shapes the answer: the launch action receives nothing but the hooks.
        auto mode = codex_desktop::parse_login_mode(*text);
        if (!mode) co_return std::unexpected(CommandFailure(mode.error()));
        const auto launch = CodexLoginLaunch{true, std::string(codex_desktop::login_mode_text(*mode))};
        std::string abnormal = "ChatGPT login launcher did not complete.";
        boost::json::value success = record::to_value(launch);
        auto result =
            co_await run_launch(&codex_desktop::launch_chatgpt_app, std::move(abnormal), std::move(success));
        co_return result;
      }));
  results.push_back(commands::register_async_awaitable(
      table, "get_codex_login_status", [](CommandArgs args) -> asio::awaitable<CommandResult> {
        // An absent or null "fresh" reads the cached installed check.
        auto fresh = args.opt_boolean("fresh");
        // Two layers again: the outer one holds an argument error, the inner one is empty when the
        // flag was not given.
        if (!fresh) co_return std::unexpected(CommandFailure(fresh.error()));
        auto work = [fresh = fresh->value_or(false)] {
          return codex_desktop::get_desktop_session_status(fresh);
        };
        std::string abnormal = "ChatGPT desktop status check did not complete.";
        auto status = co_await on_pool(std::move(work), std::move(abnormal));
        if (!status) co_return std::unexpected(CommandFailure(status.error()));
        co_return record::to_value(*status);
      }));
  results.push_back(commands::register_async_awaitable(
      table, "launch_codex", [](CommandArgs) -> asio::awaitable<CommandResult> {
        std::string abnormal = "ChatGPT launcher did not complete.";
        boost::json::value success = record::to_value(DesktopLaunchResult{});
        auto result =
            co_await run_launch(&codex_desktop::launch_chatgpt_app, std::move(abnormal), std::move(success));
        co_return result;
      }));
  results.push_back(commands::register_async_awaitable(
      table, "open_chatgpt_remote_settings", [](CommandArgs) -> asio::awaitable<CommandResult> {
        // Uses the same launch action as "launch_codex"; the answer differs, being a bare `true`
        // instead of a record.
        std::string abnormal = "ChatGPT launcher did not complete.";
        boost::json::value success = boost::json::value(true);
        auto result =
            co_await run_launch(&codex_desktop::launch_chatgpt_app, std::move(abnormal), std::move(success));
        co_return result;
      }));
  results.push_back(commands::register_async_awaitable(
      table, "codex_desktop_restart", [](CommandArgs) -> asio::awaitable<CommandResult> {
        std::string abnormal = "ChatGPT restart did not complete.";
        boost::json::value success = record::to_value(DesktopLaunchResult{});
        // The one command here that passes the restart action instead of the launch action.
        auto result =
            co_await run_launch(&codex_desktop::restart_chatgpt_app, std::move(abnormal), std::move(success));
        co_return result;
      }));
  results.push_back(commands::register_async_awaitable(
      table, "codex_desktop_runtime_status", [&context](CommandArgs) -> asio::awaitable<CommandResult> {
        // The two checks run one after the other, and if either ends abnormally the whole command
        // fails; no partly filled status is sent.
        DesktopRuntimeStatus status;
        auto installed_check = [] { return codex_desktop::desktop_app_status(); };
        std::string installed_failure = "Cannot check if ChatGPT is installed: the check ended abnormally";
        auto installed = co_await on_pool(std::move(installed_check), std::move(installed_failure));
        if (!installed) co_return std::unexpected(CommandFailure(installed.error()));
        status.installed = *installed;
        // A PowerShell run that does not succeed reads as "not running" rather than as an error.
        // Only an exception in the check produces the failure text below.
        auto running_check = [] {
          return codex_desktop::run_powershell(codex_desktop::ChatGptAppAction::RunningCheck, false)
              .succeeded();
        };
        std::string running_failure = "Cannot check if ChatGPT is running: the check ended abnormally";
        auto running = co_await on_pool(std::move(running_check), std::move(running_failure));
        if (!running) co_return std::unexpected(CommandFailure(running.error()));
        status.running = *running;
        // The turn count is the proxy server's number of active connections. Without a service, or
        // with the server stopped, the field stays null. This lookup runs in the coroutine itself,
        // not on the pool.
        if (auto service = context.proxy_service) {
          const auto server = providers::takeover::get_server_status(*service);
          if (server.running) status.active_turns = server.active_connections;
        }
        co_return record::to_value(status);
      }));
  for (auto& r : results) {
    if (!r) return r;
  }
  return {};
}

}  // namespace larkspan::sessions::desktop
