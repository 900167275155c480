/*
 * Registers two commands that check their arguments in a coroutine, take the scan permit and hand
 * the blocking part to a pool thread. Both workers find the runtime, create the temporary folder,
 * read the MCP server names, start the app-server with those names, run and shut down, in that
 * order. Failures come back as text and become command failures. The permit is a local of the
 * coroutine, so it stays held until the worker has finished.
 */
#include "skills/scan_commands.hpp"

#include "base/runtime/blocking.hpp"
#include "base/support/text.hpp"
#include "commands/async_command.hpp"
#include "proxy/upstream/egress.hpp"
#include "skills/capture.hpp"
#include "skills/scan_inventory.hpp"
#include "skills/scan_runtime.hpp"
#include "skills/scan_trigger_test.hpp"

namespace larkspan::skills::scan {
namespace commands_detail {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Counted in bytes after trimming: 200 bytes pass, while 67 three-byte characters make 201 and are
// refused.
constexpr std::size_t kMaxModelNameBytes = 200;

commands::CommandResult failure(std::string text) {
  return commands::CommandResult(std::unexpect, commands::CommandFailure(std::move(text)));
}

/// Codex's own tools and extra features, all off for the trigger test.
std::vector<codex_app_server::OverrideEntry> trigger_overrides(
    const std::vector<std::string>& mcp_server_names) {
  auto overrides = isolation_overrides(mcp_server_names);
  overrides.push_back({"web_search", "disabled"});
  for (const std::string_view key :
       {"features.shell_tool", "features.unified_exec", "features.apps", "features.memories",
        "features.multi_agent", "features.goals", "features.view_image", "features.image_generation",
        "features.tool_suggest", "features.request_permissions_tool", "features.code_mode",
        "tools.experimental_request_user_input.enabled", "tools.update_plan.enabled"}) {
    overrides.push_back({std::string(key), false});
  }
  return overrides;
}

// Runs on a pool thread and blocks. The folder is declared before the capture server, so the
// server is destroyed before the folder on return.
std::expected<SkillsInventory, std::string> inventory_work(const std::vector<std::string>& extra) {
  auto target = locate_runtime();
  if (!target) return std::unexpected(std::move(target.error()));
  auto folder = ScanFolder::create();
  if (!folder) return std::unexpected(std::move(folder.error()));
  std::unique_ptr<capture::CaptureServer> capture;
  // A capture server that does not start does not stop the run: its error is kept here and the
  // listing goes on without context probes.
  std::optional<std::string> capture_start_error;
  if (auto started = capture::CaptureServer::start()) {
    capture = std::move(*started);
  } else {
    capture_start_error = "capture server: " + started.error();
  }
  auto names = mcp_server_names(*target, folder->path());
  if (!names) return std::unexpected(std::move(names.error()));
  auto runtime = start_scan_runtime(*target, *names,
                                    capture ? std::optional<std::string>(capture->base_url()) : std::nullopt);
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  auto inventory = run_inventory(folder->path(), extra, **runtime, capture ? &capture->store() : nullptr);
  // Shut down before the result is looked at, so a failed run stops the app-server too. The run
  // borrows the capture store by pointer, so its server must live until the run returns.
  codex_app_server::shutdown_runtime(std::move(*runtime));
  if (!inventory) return inventory;
  inventory->codex_home = target->codex_home.string();
  if (!target->version.empty()) inventory->codex_version = target->version;
  // An error from the run itself takes precedence. Without a store the run records none, so the
  // start error fills in; if the server did start, there is no start error to move.
  if (!inventory->capture_error) inventory->capture_error = std::move(capture_start_error);
  return inventory;
}

std::expected<TriggerReport, std::string> trigger_work(const std::optional<std::string>& workspace_argument,
                                                       const std::optional<std::string>& model_argument) {
  auto target = locate_runtime();
  if (!target) return std::unexpected(std::move(target.error()));
  auto folder = ScanFolder::create();
  if (!folder) return std::unexpected(std::move(folder.error()));
  fs::path workspace = folder->path();
  // The trimmed view points into this string, so the copy needs a name; a view of the temporary
  // from value_or would dangle.
  const std::string workspace_text = workspace_argument.value_or("");
  const std::string_view trimmed = text::trim(workspace_text);
  if (!trimmed.empty()) {
    workspace = fs::path(trimmed);
    std::error_code ec;
    // The error_code overload reports a missing path as false instead of throwing, so it ends in
    // the same error as a relative one.
    if (!workspace.is_absolute() || !fs::is_directory(workspace, ec)) {
      return std::unexpected(std::string("doctor.skills.errors.workspace"));
    }
  }
  auto model = trigger_model(model_argument);
  if (!model) return std::unexpected(std::move(model.error()));
  auto names = mcp_server_names(*target, workspace);
  if (!names) return std::unexpected(std::move(names.error()));
  const std::vector<codex_app_server::EnvEntry> environment{{"CODEX_HOME", target->codex_home.string()}};
  auto started = codex_app_server::start_runtime(target->program, trigger_overrides(*names), environment,
                                                 proxy::upstream::codex_child_env());
  if (!started) return std::unexpected(std::string(kRuntimeError) + "\n" + started.error().display());
  auto runtime = std::move(*started);
  auto report = run_trigger_test(*runtime, workspace, *model);
  codex_app_server::shutdown_runtime(std::move(runtime));
  if (!report) return report;
  // A blank argument is reported as no workspace, which keeps the temporary folder's path out of
  // the report; otherwise the caller's text goes back untrimmed.
  report->workspace = trimmed.empty() ? std::nullopt : workspace_argument;
  return report;
}

}  // namespace
}  // namespace commands_detail

std::expected<std::optional<std::string>, std::string> trigger_model(
    const std::optional<std::string>& argument) {
  const std::string model_text = argument.value_or("");
  const std::string_view trimmed = text::trim(model_text);
  if (trimmed.empty()) return std::optional<std::string>();
  // Starting as true for an over-long name skips the byte loop, so both kinds of refusal share the
  // error below.
  bool control = trimmed.size() > commands_detail::kMaxModelNameBytes;
  for (std::size_t i = 0; i < trimmed.size() && !control; ++i) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and count
    // as below 0x20, refusing non-ASCII names.
    const auto byte = static_cast<unsigned char>(trimmed[i]);
    // U+0080..U+009F are 0xC2 followed by 0x80..0x9F.
    const bool c1 = byte == 0xC2 && i + 1 < trimmed.size() &&
                    static_cast<unsigned char>(trimmed[i + 1]) <= 0x9F &&
                    static_cast<unsigned char>(trimmed[i + 1]) >= 0x80;
    // U+0085, the bytes 0xC2 0x85, is refused at its first byte, while U+00E9, the bytes 0xC3
    // 0xA9, passes.
    control = byte < 0x20 || byte == 0x7F || c1;
  }
  if (control) return std::unexpected(std::string("doctor.skills.errors.modelName"));
  return std::optional<std::string>(std::string(trimmed));
}

AppResult<void> register_inventory_command(commands::CommandTable& table) {
  return commands::register_async_awaitable(
      table, "skills_scan_inventory",
      [](commands::CommandArgs args) -> boost::asio::awaitable<commands::CommandResult> {
        auto extra = args.opt_record<std::vector<std::string>>("extra");
        if (!extra) co_return std::unexpected(commands::CommandFailure(extra.error()));
        // The range-for keeps the vector returned by value_or alive for the whole loop. One
        // refused folder ends the command before the lock is tried.
        for (const auto& folder : extra->value_or(std::vector<std::string>{})) {
          if (auto checked = args.check_path("extra", folder); !checked)
            co_return std::unexpected(commands::CommandFailure(checked.error()));
        }
        auto permit = try_scan_lock();
        if (!permit) co_return commands_detail::failure(std::string(kBusy));
        // The lambda owns its copy of the folders, because inventory_work reads them by reference
        // on another thread.
        auto work = [extra = extra->value_or(std::vector<std::string>{})] {
          return commands_detail::inventory_work(extra);
        };
        auto work_op = runtime::on_blocking_pool(std::move(work));
        auto inventory = co_await std::move(work_op);
        if (!inventory) co_return commands_detail::failure(std::move(inventory.error()));
        co_return record::to_value(*inventory);
      });
}

AppResult<void> register_trigger_command(commands::CommandTable& table) {
  return commands::register_async_awaitable(
      table, "skills_scan_trigger",
      [](commands::CommandArgs args) -> boost::asio::awaitable<commands::CommandResult> {
        auto workspace = args.opt_path("workspace");
        if (!workspace) co_return std::unexpected(commands::CommandFailure(workspace.error()));
        auto model = args.opt_text("model");
        if (!model) co_return std::unexpected(commands::CommandFailure(model.error()));
        auto permit = try_scan_lock();
        if (!permit) co_return commands_detail::failure(std::string(kBusy));
        // Both texts are passed on as read; trigger_work does the trimming and the model name
        // check.
        auto work = [workspace = *workspace, model = *model] {
          return commands_detail::trigger_work(workspace, model);
        };
        auto work_op = runtime::on_blocking_pool(std::move(work));
        auto report = co_await std::move(work_op);
        if (!report) co_return commands_detail::failure(std::move(report.error()));
        co_return record::to_value(*report);
      });
}

}  // namespace larkspan::skills::scan
