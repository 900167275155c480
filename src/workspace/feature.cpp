#include "workspace/feature.hpp"

#include <spdlog/spdlog.h>

#include "base/config/paths.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/guarded_job.hpp"
#include "base/support/text.hpp"
#include "codex/config/codex_config.hpp"
#include "codex/config_write/app_managed.hpp"
#include "codex/desktop/chatgpt_app.hpp"
#include "codex/desktop/chatgpt_scripts.hpp"
#include "commands/async_command.hpp"
#include "proxy/upstream/chatgpt_launch.hpp"
#include "service_identity/auth_sync.hpp"
#include "service_identity/workspace_state.hpp"
#include "workspace/admin/admin.hpp"
#include "workspace/apply/apply.hpp"
#include "workspace/host_lookup.hpp"
#include "workspace/launch/launch.hpp"
#include "workspace/launch_run.hpp"
#include "workspace/receive/receive.hpp"
#include "workspace/sync_worker.hpp"

namespace larkspan::workspace {
namespace {

namespace asio = boost::asio;
using commands::CommandArgs;
using commands::CommandFailure;
using commands::CommandResult;

boost::json::value status_value() {
  return record::to_value(apply::workspace_status(config::get_app_config_dir()));
}

CommandResult from_admin(admin::CommandAnswer answer) {
  if (!answer) return std::unexpected(CommandFailure(std::move(answer.error())));
  return std::move(*answer);
}

template <typename Body>
AppResult<void> register_admin(commands::CommandTable& table, std::string_view name, Body body) {
  return commands::register_async_awaitable(table, name,
                                            [body](CommandArgs args) -> asio::awaitable<CommandResult> {
                                              auto running = body(args);
                                              auto answer = co_await std::move(running);
                                              co_return from_admin(std::move(answer));
                                            });
}

/// Longest wait of the sign-in re-check for its refresh pass.
constexpr std::chrono::seconds kRecheckLimit{40};

/// Wakes the credential refresh with a re-check request and waits (at most 40 s, the task
/// parked) for the first pass that begins after the call to end; then the status as it stands.
asio::awaitable<CommandResult> chatgpt_login_recheck() {
  auto waiting = service_identity::auth_sync::recheck_and_wait(kRecheckLimit);
  co_await std::move(waiting);
  auto building = runtime::on_blocking_pool([] { return status_value(); });
  auto status = co_await std::move(building);
  co_return status;
}

/// Writes the inbox into Codex's global state with ChatGPT closed, then asks for a round.
asio::awaitable<CommandResult> receive_apply() {
  const auto data_dir = config::get_app_config_dir();
  const auto codex_home = codex_config::get_codex_config_dir();
  auto applying = runtime::guarded_blocking_job(
      [data_dir, codex_home] { return receive::apply_with_chatgpt_closed(data_dir, codex_home); });
  auto job = co_await std::move(applying);
  if (!job)
    co_return std::unexpected(CommandFailure(std::string("Applying workspace content did not complete.")));
  auto& report = *job;
  if (!report) co_return std::unexpected(CommandFailure(report.error().display()));
  request_sync();
  co_return record::to_value(*report);
}

CommandResult launches_value(std::vector<launch::LaunchView> views) {
  boost::json::array list;
  for (const auto& view : views) list.push_back(record::to_value(view));
  return boost::json::value(std::move(list));
}

/// Declines or dismisses; the project leaves the inbox's queue; a round is asked for.
CommandResult dismiss(CommandArgs& args) {
  auto id = args.text("id");
  if (!id) return std::unexpected(CommandFailure(id.error()));
  const auto data_dir = config::get_app_config_dir();
  auto dismissed = launch::dismiss_launch(data_dir, std::string(*id));
  if (!dismissed) return std::unexpected(CommandFailure(dismissed.error()));
  if (*dismissed) {
    auto dropped = receive::drop_queued_project(data_dir, **dismissed);
    if (!dropped) spdlog::warn("{}", dropped.error().display());
  }
  request_sync();
  return boost::json::value(nullptr);
}

CommandResult choose_folder(CommandArgs& args) {
  auto id = args.text("id");
  if (!id) return std::unexpected(CommandFailure(id.error()));
  auto folder_arg = args.path("folder");
  if (!folder_arg) return std::unexpected(CommandFailure(folder_arg.error()));
  const std::string folder(text::trim(*folder_arg));
  const bool running = receive::chatgpt_control().is_running();
  std::error_code ec;
  const std::filesystem::path path(folder);
  if (folder.empty() || !path.is_absolute() || !std::filesystem::is_directory(path, ec))
    return std::unexpected(CommandFailure(std::string("Choose an existing folder.")));
  auto chosen = launch::choose_launch_folder(config::get_app_config_dir(), std::string(*id), folder,
                                             codex_config::get_codex_config_dir(), running);
  if (!chosen) return std::unexpected(CommandFailure(chosen.error()));
  request_sync();
  return record::to_value(*chosen);
}

asio::awaitable<CommandResult> open_launch(CommandArgs args) {
  auto id = args.text("id");
  if (!id) co_return std::unexpected(CommandFailure(id.error()));
  auto running =
      run_launch(config::get_app_config_dir(), codex_config::get_codex_config_dir(), std::string(*id), true);
  auto opened = co_await std::move(running);
  if (!opened) co_return std::unexpected(CommandFailure(opened.error()));
  co_return record::to_value(*opened);
}

AppResult<void> register_launch_commands(commands::CommandTable& table) {
  if (auto r =
          table.register_sync("workspace_launches",
                              [](CommandArgs&) -> CommandResult {
                                return launches_value(launch::list_launches(config::get_app_config_dir()));
                              });
      !r)
    return r;
  if (auto r = table.register_sync("workspace_launch_dismiss", &dismiss); !r) return r;
  if (auto r = table.register_sync("workspace_launch_choose_folder", &choose_folder); !r) return r;
  return commands::register_async_awaitable(table, "workspace_launch_open", &open_launch);
}

AppResult<void> register_workspace_commands(commands::CommandTable& table) {
  if (auto r = register_launch_commands(table); !r) return r;
  if (auto r = commands::register_async_awaitable(table, "workspace_receive_apply",
                                                  [](CommandArgs) { return receive_apply(); });
      !r)
    return r;
  if (auto r = commands::register_async_awaitable(table, "chatgpt_login_recheck",
                                                  [](CommandArgs) { return chatgpt_login_recheck(); });
      !r)
    return r;
  if (auto r = table.register_sync("workspace_status",
                                   [](CommandArgs&) -> CommandResult { return status_value(); });
      !r)
    return r;
  if (auto r = table.register_sync("workspace_sync_now",
                                   [](CommandArgs&) -> CommandResult {
                                     request_sync();
                                     return status_value();
                                   });
      !r)
    return r;
  if (auto r = commands::register_async_awaitable(
          table, "host_workspace_lookup",
          [](CommandArgs args) -> asio::awaitable<CommandResult> {
            auto hostname = args.text("hostname");
            if (!hostname) co_return std::unexpected(CommandFailure(hostname.error()));
            std::string typed(*hostname);
            auto looking = host_workspace_lookup(std::move(typed));
            auto found = co_await std::move(looking);
            if (!found) co_return std::unexpected(CommandFailure(found.error().display()));
            co_return record::to_value(*found);
          });
      !r)
    return r;
  if (auto r = register_admin(table, "workspace_overview",
                              [](CommandArgs&) { return admin::workspace_overview(); });
      !r)
    return r;
  if (auto r = register_admin(table, "workspace_invitations",
                              [](CommandArgs&) { return admin::workspace_invitations(); });
      !r)
    return r;
  if (auto r =
          register_admin(table, "workspace_credits", [](CommandArgs&) { return admin::workspace_credits(); });
      !r)
    return r;
  auto failed_args = [](AppError error) -> asio::awaitable<admin::CommandAnswer> {
    co_return std::unexpected(error.display());
  };
  if (auto r = register_admin(table, "workspace_invitation_create",
                              [failed_args](CommandArgs& args) -> asio::awaitable<admin::CommandAnswer> {
                                auto max_uses = args.integer<std::uint32_t>("maxUses");
                                if (!max_uses) return failed_args(max_uses.error());
                                auto days = args.integer<std::uint32_t>("expiresInDays");
                                if (!days) return failed_args(days.error());
                                return admin::workspace_invitation_create(*max_uses, *days);
                              });
      !r)
    return r;
  if (auto r = register_admin(table, "workspace_invitation_link",
                              [failed_args](CommandArgs& args) -> asio::awaitable<admin::CommandAnswer> {
                                auto id = args.text("id");
                                if (!id) return failed_args(id.error());
                                return admin::workspace_invitation_link(std::string(*id));
                              });
      !r)
    return r;
  if (auto r = register_admin(table, "workspace_invitation_revoke",
                              [failed_args](CommandArgs& args) -> asio::awaitable<admin::CommandAnswer> {
                                auto id = args.text("id");
                                if (!id) return failed_args(id.error());
                                return admin::workspace_invitation_revoke(std::string(*id));
                              });
      !r)
    return r;
  return register_admin(table, "workspace_credits_checkout",
                        [failed_args](CommandArgs& args) -> asio::awaitable<admin::CommandAnswer> {
                          auto pack = args.text("packId");
                          if (!pack) return failed_args(pack.error());
                          return admin::workspace_credits_checkout(std::string(*pack));
                        });
}

/// The overlay the configuration writer lays over config.toml while it is in force.
std::optional<codex_config_write::WorkspaceOverlay> overlay_in_force_now() {
  if (!apply::overlay_in_force()) return std::nullopt;
  const auto overlay = apply::load_overlay(config::get_app_config_dir());
  codex_config_write::WorkspaceOverlay out;
  out.code_font_size = overlay.code_font_size;
  out.runtime_policy = overlay.policy;
  return out;
}

}  // namespace

/// The ChatGPT desktop app, closed and started again around a merge of Codex's global state.
receive::ChatGptControl desktop_chatgpt_control() {
  receive::ChatGptControl control;
  control.is_running = [] {
    return codex_desktop::run_powershell(codex_desktop::ChatGptAppAction::RunningCheck, false).succeeded();
  };
  control.quit = [] {
    return codex_desktop::quit_chatgpt_app(
        codex_desktop::proxy_launch_required(proxy::upstream::chatgpt_launch_hooks()));
  };
  control.launch = []() -> AppResult<void> {
    auto launched = codex_desktop::launch_chatgpt_app(proxy::upstream::chatgpt_launch_hooks());
    if (launched) return launched;
    // The launch failure goes into the launch's report to the service: only its own text,
    // the script host's output after it stays in this computer's log.
    constexpr std::string_view kLaunchFailed = "Could not launch the official ChatGPT app.";
    const std::string text = launched.error().display();
    if (!text.starts_with(kLaunchFailed) || text.size() == kLaunchFailed.size()) return launched;
    spdlog::warn("[workspace] {}", text);
    return fail(AppError::msg(std::string(kLaunchFailed)));
  };
  return control;
}

void install_probes() {
  codex_config_write::set_workspace_overlay_probe(&overlay_in_force_now);
  workspace_state::set_sync_hooks({&request_sync, &has_workspace_keys});
  receive::set_chatgpt_control(desktop_chatgpt_control());
}

commands::Feature feature() {
  commands::Feature workspace;
  workspace.name = "workspace";
  workspace.register_commands = [](commands::CommandTable& table,
                                   commands::FeatureContext&) -> AppResult<void> {
    return register_workspace_commands(table);
  };
  workspace.start = {
      {commands::StartPoint::ProxyService, [](commands::FeatureContext&) { install_probes(); }},
      {commands::StartPoint::BackgroundTasks,
       [](commands::FeatureContext& context) { start_sync_worker([&context] { return context.database; }); }},
  };
  return workspace;
}

}  // namespace larkspan::workspace
