/*
 * Binds command names to handlers that unpack arguments, call the link, tray, theme, recovery and
 * updater code, and turn the results into JSON answers. The handlers that need state share one
 * services object, which their captures keep alive for as long as the table holds them. Short
 * commands answer by returning a result, while the updater's network commands start a coroutine
 * and answer later through a responder. A separate entry point serves two tray commands directly
 * from an invocation, without the table.
 */
#include "app/shell/shell_commands.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/shell/links.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/runtime.hpp"
#include "commands/async_command.hpp"

namespace larkspan::shell {
namespace {

namespace asio = boost::asio;
using commands::CommandArgs;
using commands::CommandFailure;
using commands::CommandOutcome;
using commands::CommandResult;

// Joins a result that carries no value with the JSON to answer on success; an error becomes a
// command failure and the success value is dropped.
CommandResult from(AppResult<void> done, boost::json::value success) {
  if (!done) return std::unexpected(CommandFailure(done.error()));
  return success;
}

// Builds a handler for a command with one text argument. The key is copied into the closure
// because the handler outlives this call, and a view might not. A missing or unreadable argument
// fails before the body runs.
commands::Handler text_command(std::string_view key, AppResult<void> (*body)(std::string_view),
                               boost::json::value success = nullptr) {
  return [key = std::string(key), body, success](CommandArgs& args) -> CommandResult {
    auto value = args.text(key);
    if (!value) return std::unexpected(CommandFailure(value.error()));
    return from(body(*value), success);
  };
}

// Updater errors travel as their own JSON form in an unsuccessful outcome, not as a CommandFailure
// like the other commands' errors.
CommandOutcome updater_failure(const updater::UpdaterError& error) {
  return CommandOutcome{false, updater::to_json(error)};
}

}  // namespace

// States are managed first, then each command is registered and its result collected. The theme
// and the hooks are not managed here; handlers reach them through the captured services.
AppResult<void> register_commands(commands::CommandTable& table, std::shared_ptr<ShellServices> services) {
  auto& states = table.states();
  states.manage(services->deep_links);
  states.manage(services->navigation);
  states.manage(services->tray_menu);
  states.manage(services->pending_update);
  states.manage(services->recovery);

  // The two wrappers hold the table by reference, which is fine only because they are used within
  // this function and never stored.
  auto sync = [&table](std::string_view name, commands::Handler handler) {
    return table.register_sync(name, std::move(handler));
  };
  auto async = [&table](std::string_view name, commands::Handler handler) {
    return table.register_async(name, std::move(handler));
  };
  // Results are collected instead of returned at once, so one failed registration does not keep
  // the later commands from being tried.
  std::vector<AppResult<void>> results;

  results.push_back(sync("take_deep_link", [services](CommandArgs&) -> CommandResult {
    return deep_link::to_json(services->deep_links->take());
  }));
  results.push_back(sync("take_tray_navigation", [services](CommandArgs&) -> CommandResult {
    auto destination = services->navigation->take();
    // Nothing waiting is a normal answer, sent as null and not as a failure.
    if (!destination) return nullptr;
    return boost::json::object{{"destination", tray::destination_name(*destination)}};
  }));
  results.push_back(sync("codex_open_thread", text_command("threadId", &links::open_codex_thread)));
  results.push_back(sync("open_external_link", text_command("url", &links::open_checked_link)));
  results.push_back(sync("open_about_link", text_command("target", &links::open_about_link_target)));
  results.push_back(sync("open_console_page", text_command("page", &links::open_console_page)));
  results.push_back(async(
      "open_log_folder", [](CommandArgs&) -> CommandResult { return from(links::open_log_folder(), true); }));
  // The last argument makes this command answer true on success, where the text commands above
  // answer null.
  results.push_back(async("open_config_folder", text_command("app", &links::open_config_folder, true)));
  results.push_back(async("open_download_page", [](CommandArgs&) -> CommandResult {
    return from(links::open_download_page(), nullptr);
  }));
  results.push_back(async("open_microphone_privacy_settings", [](CommandArgs&) -> CommandResult {
    return from(links::open_microphone_privacy_settings(), true);
  }));
  // The check blocks, so it runs on the blocking pool while this coroutine waits. The arguments
  // are taken by value because a coroutine can outlive its caller's objects. A false result is
  // still a successful answer, {"ready": false}; only an error becomes a failure.
  results.push_back(commands::register_async_awaitable(
      table, "install_or_repair_codex", [](CommandArgs) -> asio::awaitable<CommandResult> {
        auto check = &links::install_or_repair_codex;
        auto ready = co_await runtime::on_blocking_pool(check);
        if (!ready) co_return std::unexpected(CommandFailure(ready.error()));
        co_return boost::json::object{{"ready", *ready}};
      }));
  results.push_back(async("set_window_theme", [services](CommandArgs& args) -> CommandResult {
    auto theme = args.text("theme");
    // A missing theme argument returns here, so the current theme is left as it is.
    if (!theme) return std::unexpected(CommandFailure(theme.error()));
    services->theme->apply(window_theme::theme_from_text(*theme));
    return nullptr;
  }));
  // A bridge caller is no window of this program, so its report never completes a request.
  results.push_back(sync("interface_recovery_ready", [services](CommandArgs& args) -> CommandResult {
    auto id = args.text("recoveryId");
    if (!id) return std::unexpected(CommandFailure(id.error()));
    interface_recovery::ready(*services->recovery, "", *id);
    return nullptr;
  }));

  results.push_back(sync("updater_status", [services](CommandArgs&) -> CommandResult {
    return updater::status(*services->pending_update);
  }));
  results.push_back(sync("updater_download_status", [services](CommandArgs&) -> CommandResult {
    return updater::download_status(*services->pending_update);
  }));
  results.push_back(sync("updater_restart", [services](CommandArgs&) -> CommandResult {
    spdlog::info("[Updater] restarting to finish the update");
    // The hook has no default, and calling an empty std::function throws, so an unset hook is
    // skipped and the command still answers null.
    if (services->restart) services->restart();
    return nullptr;
  }));
  // The handler returns as soon as the coroutine is spawned. Services and responder are captured
  // by value so that they outlast it, and since the coroutine is detached, its outcome reaches the
  // caller only through reply.
  results.push_back(table.register_async_deferred("updater_check", [services](CommandArgs,
                                                                              commands::Responder reply) {
    asio::co_spawn(
        runtime::executor(),
        [services, reply]() -> asio::awaitable<void> {
          // Settings are read on each run, so a changed hook or environment takes effect at the
          // next command without a new registration.
          auto settings = services->updater_settings();
          auto found = co_await updater::check_release_feed(services->pending_update, std::move(settings));
          if (!found) co_return reply(updater_failure(found.error()));
          // Two levels are unpacked here: the outer one tells failure from success, the inner one
          // whether an update was found. No update is a success with null.
          reply(CommandOutcome{true, *found ? updater::to_json(**found) : boost::json::value(nullptr)});
        },
        asio::detached);
  }));
  results.push_back(
      table.register_async_deferred("updater_download", [services](CommandArgs, commands::Responder reply) {
        asio::co_spawn(
            runtime::executor(),
            [services, reply]() -> asio::awaitable<void> {
              auto settings = services->updater_settings();
              auto progress = co_await updater::download(services->pending_update, std::move(settings));
              if (!progress) co_return reply(updater_failure(progress.error()));
              // The progress value is itself the JSON payload and is moved out, as nothing reads
              // it afterwards.
              reply(CommandOutcome{true, std::move(*progress)});
            },
            asio::detached);
      }));
  results.push_back(
      table.register_async_deferred("updater_install", [services](CommandArgs, commands::Responder reply) {
        asio::co_spawn(
            runtime::executor(),
            [services, reply]() -> asio::awaitable<void> {
              auto settings = services->updater_settings();
              auto installed = co_await updater::install(services->pending_update, std::move(settings));
              if (!installed) co_return reply(updater_failure(installed.error()));
              reply(CommandOutcome{true, nullptr});
            },
            asio::detached);
      }));
  // Reports the first failure in registration order; commands that did register stay in the table.
  for (auto& r : results) {
    if (!r) return r;
  }
  return {};
}

// Returning false means the name was not recognised and no reply was sent, so the caller can pass
// the invocation on. True means it was answered, even if with an error.
bool standin_invoke(commands::Invocation& invocation, ShellServices& services) {
  if (invocation.name != "shell_tray_menu" && invocation.name != "shell_tray_click") return false;
  // An absent responder is replaced by one that does nothing, so the paths below can reply without
  // testing for it.
  auto reply = invocation.reply ? invocation.reply : commands::Responder([](CommandOutcome) {});
  if (invocation.name == "shell_tray_menu") {
    reply(CommandOutcome{true, tray::menu_model_json(*services.tray_menu)});
    return true;
  }
  // The payload may hold another alternative or a non-object value; both leave the id null. A
  // payload such as {"id": 7} finds the key but fails the string test, and gets the same error
  // answer.
  const auto* payload = std::get_if<boost::json::value>(&invocation.payload);
  const boost::json::value* id =
      payload && payload->is_object() ? payload->get_object().if_contains("id") : nullptr;
  if (id == nullptr || !id->is_string()) {
    reply(CommandOutcome{false, boost::json::value("shell_tray_click needs {\"id\": menu id}")});
    return true;
  }
  const std::string menu_id(id->get_string());
  // Both receivers see every click with a string id, the tray first. The success reply follows
  // whatever they make of the id.
  tray::on_tray_menu_event(menu_id, *services.navigation, services.quit);
  interface_recovery::on_recover_menu(services.recovery, menu_id);
  reply(CommandOutcome{true, nullptr});
  return true;
}

}  // namespace larkspan::shell
