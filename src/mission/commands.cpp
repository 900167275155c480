/*
 * Connects the user interface's mission commands to MissionState and, where live entries are
 * involved, to the takeover's proxy service. Five commands go through one wrapper, which looks up
 * service and state at call time, runs a synchronous body on the blocking pool and returns its
 * result. The task snapshot and the project lookup are coroutines of their own, because a failed
 * job there becomes a command error with its own wording. Commands that touch the switch or the
 * hook trust end by building the live view, so the caller gets the state after the change.
 */
#include "mission/commands.hpp"

#include <boost/json.hpp>
#include <cstdlib>
#include <exception>

#include "base/config/paths.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/guarded_job.hpp"
#include "commands/async_command.hpp"
#include "mission/state.hpp"
#include "mission/trust.hpp"
#include "providers/takeover/proxy_service.hpp"
#include "usage/codex_threads_view.hpp"

namespace larkspan::mission {

namespace json = boost::json;
using commands::CommandArgs;
using commands::CommandResult;
using providers::takeover::ProxyService;

namespace {

// The limit is inclusive: a list of 1000 folders is looked up, one of 1001 is refused.
constexpr std::size_t kMaxFolders = 1000;

/// The hook part of the live view.
json::object hook_status(MissionState& state, ProxyService* service) {
  // Stays false unless three things hold: a service exists, its status can be read and reports
  // Codex as taken over, and the server runs. A status error therefore shows as unavailable and
  // does not fail the view.
  bool available = false;
  if (service != nullptr) {
    auto status = providers::takeover::get_takeover_status(*service);
    if (status && status->codex) available = providers::takeover::is_server_running(*service);
  }
  json::object hooks;
  hooks["available"] = available;
  // Asked even without a service, so the entries can show as installed while the hooks are not
  // available.
  hooks["installed"] = providers::takeover::check_mission_hooks_present();
  // This only shows the stored report. The trust check itself runs elsewhere, so null means that
  // no report is stored at the moment.
  const auto trust = state.trust_report();
  hooks["trust"] = trust ? record::to_value(*trust) : json::value(nullptr);
  return hooks;
}

/// Brings the live entries in line with `enabled`; whether they are present (false without a service).
AppResult<bool> update_entries(ProxyService* service, bool enabled) {
  // Without a service this is no error. Callers read false as "no entries to check", skip the
  // trust check and still return a view.
  if (service == nullptr) return false;
  return providers::takeover::update_live_mission_entries(*service, enabled);
}

/// The Codex home of the task snapshot: CODEX_HOME when set and not empty, else <home>/.codex.
std::filesystem::path snapshot_codex_home() {
  // The variable is read anew for each snapshot, and an empty CODEX_HOME counts as unset.
  if (const char* env = std::getenv("CODEX_HOME"); env != nullptr && *env != '\0') return env;
  return config::get_home_dir() / ".codex";
}

/// The threads view, or the view's error text; the outer error is a failure of the task itself.
using SnapshotOutcome =
    std::expected<std::expected<codex_threads_view::CodexThreadsView, std::string>, std::string>;

// Keeps two kinds of failure apart for the caller: an error the view returns stays in the inner
// result, while a thrown exception becomes the outer error. Nothing thrown by the view leaves this
// function.
SnapshotOutcome take_snapshot(const std::filesystem::path& codex_home) {
  try {
    return codex_threads_view::codex_threads_view(codex_home);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("unknown failure"));
  }
}

using Body = std::function<CommandResult(MissionState&, ProxyService*)>;

/// An async command whose body runs on the blocking pool.
AppResult<void> register_blocking_body(
    commands::CommandTable& table, std::string_view name, const CommandServices& services,
    std::function<CommandResult(CommandArgs&, MissionState&, ProxyService*)> body) {
  // The body gets plain references and a raw service pointer. They stay valid because the
  // coroutine holds the arguments and the shared service pointer in its frame until the pool job
  // has finished.
  return commands::register_async_awaitable(
      table, name,
      [services, body = std::move(body)](CommandArgs args) -> boost::asio::awaitable<CommandResult> {
        // Looked up per call, not at registration, since the service may not exist yet when the
        // commands are registered. The body must accept a null pointer.
        auto service = services.proxy_service ? services.proxy_service() : nullptr;
        MissionState& state = services.state();
        auto run = [&args, &state, service, &body] { return body(args, state, service.get()); };
        co_return co_await runtime::on_blocking_pool(std::move(run));
      });
}

}  // namespace

// Settings, guards and the last event time come from one store snapshot and so belong together.
// The hook status is read afterwards and may already reflect a later moment.
json::value live_snapshot(MissionState& state, ProxyService* service) {
  const auto store = state.store_snapshot();
  json::object view;
  view["settings"] = record::to_value(store.settings);
  json::array guards;
  // The thread key is dropped; the interface gets a plain array of guard records.
  for (const auto& [thread, guard] : store.guards) guards.push_back(record::to_value(guard));
  view["guards"] = std::move(guards);
  view["lastEventAt"] = store.last_event_at ? json::value(*store.last_event_at) : json::value(nullptr);
  view["hooks"] = hook_status(state, service);
  return view;
}

// Registers one command after the other and stops at the first failure, whose error is returned;
// the commands after it are then not registered.
AppResult<void> register_commands(commands::CommandTable& table, CommandServices services) {
  auto added =
      register_blocking_body(table, "mission_live", services,
                             [](CommandArgs&, MissionState& state, ProxyService* service) -> CommandResult {
                               return live_snapshot(state, service);
                             });
  if (!added) return added;

  added =
      register_blocking_body(table, "mission_trust", services,
                             [](CommandArgs&, MissionState& state, ProxyService* service) -> CommandResult {
                               // Brings the live entries in line with the stored switch before
                               // trust is looked at, so the check never judges entries that belong
                               // to another setting.
                               auto present = update_entries(service, state.enabled_in_settings());
                               if (!present)
                                 return std::unexpected(commands::CommandFailure(present.error()));
                               // The check's own result is dropped here because its report is
                               // stored in the state, where the live view below picks it up.
                               if (*present && service != nullptr)
                                 (void)trust::check_hook_trust(*service, state);
                               return live_snapshot(state, service);
                             });
  if (!added) return added;

  added = register_blocking_body(
      table, "mission_set_enabled", services,
      [](CommandArgs& args, MissionState& state, ProxyService* service) -> CommandResult {
        auto enabled = args.boolean("enabled");
        if (!enabled) return std::unexpected(commands::CommandFailure(enabled.error()));
        // Must be read before the new value is saved, as it is what the restore below goes back
        // to.
        const bool previous = state.settings().enabled;
        // The switch is saved before the live entries change. If saving fails, the command ends
        // here with the entries untouched.
        if (auto saved = state.set_enabled(*enabled); !saved) {
          return std::unexpected(commands::CommandFailure(std::move(saved.error())));
        }
        auto present = update_entries(service, *enabled);
        // Saved switch and live entries must agree. If turning on from off fails at the entries,
        // the switch is set back to off and the caller gets the entries' error.
        if (!present) {
          (void)state.set_enabled(previous);
          return std::unexpected(commands::CommandFailure(present.error()));
        }
        if (*present && service != nullptr) {
          (void)trust::check_hook_trust(*service, state);
        } else {
          // Without live entries an earlier report describes nothing that exists any more, so it
          // is cleared and the view shows a null trust.
          state.set_trust_report(std::nullopt);
        }
        return live_snapshot(state, service);
      });
  if (!added) return added;

  added = register_blocking_body(table, "mission_set_goal_check", services,
                                 [](CommandArgs& args, MissionState& state, ProxyService*) -> CommandResult {
                                   auto thread = args.text("threadId");
                                   if (!thread)
                                     return std::unexpected(commands::CommandFailure(thread.error()));
                                   auto cwd = args.path("cwd");
                                   if (!cwd) return std::unexpected(commands::CommandFailure(cwd.error()));
                                   auto command = args.opt_text("command");
                                   if (!command)
                                     return std::unexpected(commands::CommandFailure(command.error()));
                                   // The goals come from a direct load_thread_goals call, not from
                                   // the goals cache in the state that the goal guard uses for
                                   // ordinary tool calls.
                                   auto guard = state.set_goal_check(*thread, *cwd, *command,
                                                                     codex_app_server::load_thread_goals());
                                   if (!guard)
                                     return std::unexpected(commands::CommandFailure(guard.error()));
                                   return record::to_value(*guard);
                                 });
  if (!added) return added;

  added = register_blocking_body(
      table, "mission_save_project", services,
      [](CommandArgs& args, MissionState& state, ProxyService*) -> CommandResult {
        auto value = args.value("project");
        if (!value) return std::unexpected(commands::CommandFailure(value.error()));
        // A record that cannot be decoded is reported as an error of the "project" argument, in
        // the same form as other argument errors.
        auto project = record::from_value<ProjectCheck>(*value);
        if (!project)
          return std::unexpected(commands::CommandFailure(args.arg_error("project", project.error().text())));
        // The folder sits inside the record, so it has not passed a path check of its own yet.
        // This must come before the save, or a refused folder would already be stored.
        if (auto checked = args.check_path("project", project->dir); !checked)
          return std::unexpected(commands::CommandFailure(checked.error()));
        auto settings = state.save_project(*project);
        if (!settings) return std::unexpected(commands::CommandFailure(settings.error()));
        return record::to_value(*settings);
      });
  if (!added) return added;

  // Needs neither the state nor the service, and so is registered without the wrapper. The home
  // folder is copied into the job.
  added = commands::register_async_awaitable(
      table, "mission_control_snapshot", [](CommandArgs) -> boost::asio::awaitable<CommandResult> {
        auto codex_home = snapshot_codex_home();
        auto run = [codex_home] { return take_snapshot(codex_home); };
        auto outcome = co_await runtime::on_blocking_pool(std::move(run));
        // The outer error means the job broke off and gets a prefix. The inner one is the view's
        // own message and passes on unchanged.
        if (!outcome)
          co_return std::unexpected(
              commands::CommandFailure("Task snapshot interrupted: " + outcome.error()));
        if (!*outcome) co_return std::unexpected(commands::CommandFailure(std::move(outcome->error())));
        co_return record::to_value(**outcome);
      });
  if (!added) return added;

  return commands::register_async_awaitable(
      table, "mission_projects_for", [services](CommandArgs args) -> boost::asio::awaitable<CommandResult> {
        auto list = args.list("cwds");
        if (!list) co_return std::unexpected(commands::CommandFailure(list.error()));
        // Tested before the loop, so an oversized list costs no path checks.
        if (list->size() > kMaxFolders)
          co_return std::unexpected(commands::CommandFailure(std::string("Too many folders")));
        std::vector<std::string> folders;
        folders.reserve(list->size());
        for (const auto& item : *list) {
          if (!item.is_string()) {
            co_return std::unexpected(
                commands::CommandFailure(args.arg_error("cwds", "expected a list of texts")));
          }
          // One bad entry refuses the whole call; there is no partial answer.
          if (auto checked = args.check_path("cwds", item.get_string()); !checked)
            co_return std::unexpected(commands::CommandFailure(checked.error()));
          folders.emplace_back(item.get_string());
        }
        MissionState& state = services.state();
        // State and folders are captured by reference, which holds because this coroutine awaits
        // the job before its frame goes away.
        auto lookup = [&state, &folders] { return state.list_state_entries(folders); };
        auto job = runtime::guarded_blocking_job(std::move(lookup));
        auto found = co_await std::move(job);
        if (!found)
          co_return std::unexpected(commands::CommandFailure("Project lookup interrupted: " + found.error()));
        // An entry without a record becomes null instead of being left out, so the later entries
        // keep their positions.
        json::array out;
        for (const auto& entry : *found)
          out.push_back(entry ? record::to_value(*entry) : json::value(nullptr));
        co_return json::value(std::move(out));
      });
}

}  // namespace larkspan::mission
