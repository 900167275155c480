/*
 * Runs one PowerShell script per action on the ChatGPT desktop application and turns its exit code
 * and output into a status or a text for the user. Launch and restart first check the Codex
 * directory, decide whether a proxy is needed, run the script with the proxy environment, and map
 * the outcome to success or an error, opening the Store page for exit code 4. Installed, running
 * and quit checks take a simpler path that logs failures and keeps only completion and exit code.
 * The installed answer is the only state shared between calls, held in a process-wide cache behind
 * a mutex.
 */
#include "codex/desktop/chatgpt_app.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "base/support/json_text.hpp"
#include "base/support/text.hpp"
#include "codex/config/codex_config.hpp"
#include "codex/desktop/command_capture.hpp"
#include "platform/opener.hpp"
#include "settings/accessors.hpp"
#include "settings/store.hpp"

namespace larkspan::codex_desktop {
namespace {

namespace chr = std::chrono;

constexpr std::size_t kOutputLimit = 65'536;
constexpr auto kInstalledCacheAge = chr::seconds(60);
constexpr std::string_view kQuitTimeout =
    "ChatGPT 未在 20 秒内退出（可能正在等待您确认），请手动退出后再打开";
constexpr std::string_view kNotInstalled =
    "The official ChatGPT app is not installed or could not be launched.";

/// The one remembered installed check of the process.
struct InstalledCache {
  // Guards both fields below. `installed` has meaning only while `checked_at` is set, so clearing
  // the time is enough to forget the answer.
  std::mutex mutex;
  std::optional<chr::steady_clock::time_point> checked_at;
  bool installed = false;
};

InstalledCache& installed_cache() {
  static InstalledCache cache;
  return cache;
}

bool opens_application(ChatGptAppAction action) {
  return action == ChatGptAppAction::Launch || action == ChatGptAppAction::Restart;
}

/// The proxy variables and the application's proxy arguments of a start; an error text
/// ends the action.
std::optional<std::string> add_launch_environment(codex_cli::SpawnOptions& command,
                                                  const ChatGptLaunchHooks& hooks) {
  // Stays empty both when no hook is set and when the hook reports a direct connection; a failing
  // hook ends the action before a process is started.
  std::optional<std::string> address;
  if (hooks.child_proxy_url) {
    auto found = hooks.child_proxy_url();
    if (!found) return found.error().display();
    address = std::move(*found);
  }
  if (address && hooks.child_proxy_env) {
    for (auto& entry : hooks.child_proxy_env(*address)) command.env.push_back(std::move(entry));
  }
  // An inherited value never reaches the start: without a proxy the variable is empty,
  // which the script reads as "no arguments".
  std::string proxy_arguments;
  if (address) {
    // A JSON array keeps each argument a separate string, so the script needs no splitting rules.
    // The bypass list keeps loopback traffic off the proxy.
    boost::json::array arguments;
    arguments.emplace_back("--proxy-server=" + *address);
    arguments.emplace_back("--proxy-bypass-list=localhost;127.0.0.1;[::1]");
    proxy_arguments = json_text::compact(arguments);
  }
  command.env.emplace_back(kDesktopProxyArgsVariable, std::move(proxy_arguments));
  return std::nullopt;
}

// Tags are matched exactly: "en", "ja" and "zh-TW" have their own texts, and any other tag gets
// Simplified Chinese. `opened` picks between pointing at the Store page and pointing at the Start
// menu.
std::string store_page_text(std::string_view language, bool opened) {
  if (language == "en") {
    return opened ? "ChatGPT did not open automatically. Its Microsoft Store page is now open; please click "
                    "Open there."
                  : "ChatGPT did not open automatically. Please open ChatGPT from the Start menu.";
  }
  if (language == "ja") {
    return opened ? "ChatGPT を自動で開けませんでした。Microsoft Store の ChatGPT "
                    "のページを開きましたので、「開く」をクリックしてください。"
                  : "ChatGPT を自動で開けませんでした。スタート メニューから ChatGPT を開いてください。";
  }
  if (language == "zh-TW") {
    return opened ? "ChatGPT 沒有自動開啟。已為您開啟 Microsoft Store 中的 ChatGPT "
                    "頁面，請在該頁面點選「開啟」。"
                  : "ChatGPT 沒有自動開啟。請從「開始」功能表開啟 ChatGPT。";
  }
  return opened
             ? "ChatGPT 没有自动打开。已为您打开 Microsoft Store 中的 ChatGPT 页面，请在该页面点击「打开」。"
             : "ChatGPT 没有自动打开。请从「开始」菜单打开 ChatGPT。";
}

// Index 1 and any value above 3 fall to the Simplified Chinese default.
std::string start_failed_text(std::uint8_t index) {
  switch (index) {
    case 0:
      return "ChatGPT could not start. See the error details below and retry from Larkspan.";
    case 2:
      return "ChatGPT 啟動失敗。\n請查看下方原因，再從 Larkspan 重試。";
    case 3:
      return "ChatGPT を起動できませんでした。下のエラーを確認し、Larkspan から再試行してください。";
    default:
      return "ChatGPT 启动失败。\n请查看下方原因，再从 Larkspan 重试。";
  }
}

std::string with_output(std::string text, const std::string& output) {
  if (!output.empty()) text += "\n" + output;
  return text;
}

// The directory check comes first, so a failure there returns before any script has started or
// closed the application.
AppResult<void> open_chatgpt(ChatGptAppAction action, std::string_view failure_text,
                             const ChatGptLaunchHooks& hooks) {
  if (auto home = codex_config::require_default_codex_dir(); !home) return fail(std::move(home.error()));
  const auto outcome = run_chatgpt_app_action(action, proxy_launch_required(hooks), hooks);
  return start_chatgpt_or_store(outcome, failure_text, hooks);
}

}  // namespace

// Walks PATH from left to right and returns the first executable regular file. For "/a::/b" it
// tries /a, skips the empty entry, then tries /b; an unset PATH finds nothing.
std::optional<std::filesystem::path> find_powershell() {
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "";
  while (!folders.empty()) {
    const auto colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    folders.remove_prefix(colon == std::string_view::npos ? folders.size() : colon + 1);
    if (folder.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(std::string(folder)) / kPowershellProgram;
    // The error code overload keeps an unreadable or missing folder from throwing; the search just
    // moves on.
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

chr::seconds action_time_limit(ChatGptAppAction action) {
  return opens_application(action) ? chr::seconds(120) : chr::seconds(25);
}

// A string result means the script gave no exit code: no program found, no proxy address, a failed
// run or a timeout. A script that ran to its end gives a `ScriptResult`, even with a nonzero exit
// code.
ActionOutcome run_chatgpt_app_action(ChatGptAppAction action, bool proxy_launch,
                                     const ChatGptLaunchHooks& hooks) {
  const auto program = find_powershell();
  if (!program) return "powershell.exe: No such file or directory";
  codex_cli::SpawnOptions command;
  command.program = *program;
  command.args = {"-NoProfile", "-NonInteractive", "-Command", chatgpt_action_script(action, proxy_launch)};
  if (opens_application(action)) {
    if (auto failure = add_launch_environment(command, hooks)) return *failure;
  }
  const auto limit = action_time_limit(action);
  auto run = run_command_capture(std::move(command), limit, kOutputLimit);
  if (!run) return "powershell.exe: " + run.error().display();
  if (std::holds_alternative<CommandTimedOut>(*run)) {
    return fmt::format("powershell.exe: timed out after {} seconds", limit.count());
  }
  const auto& output = std::get<CommandOutput>(*run);
  return ScriptResult{output.exit_code, std::string(text::trim(text::lossy_utf8(output.stdout_bytes)))};
}

PowershellRun run_powershell(ChatGptAppAction action, bool proxy_launch, const ChatGptLaunchHooks& hooks) {
  const auto outcome = run_chatgpt_app_action(action, proxy_launch, hooks);
  if (const auto* error = std::get_if<std::string>(&outcome)) {
    spdlog::warn("[codex] {}", *error);
    // The default value has `completed` false, so `succeeded()` is false although its exit code is
    // 0.
    return PowershellRun{};
  }
  const auto& result = std::get<ScriptResult>(outcome);
  if (result.exit_code != 0 && !result.output.empty()) spdlog::warn("[codex] {}", result.output);
  return PowershellRun{true, result.exit_code};
}

// An active tunnel decides alone, before the settings are read. Otherwise the switch must be on
// and the proxy address must not be blank.
bool proxy_launch_required(const ChatGptLaunchHooks& hooks) {
  if (hooks.managed_tunnel_active && hooks.managed_tunnel_active()) return true;
  const auto egress = settings::get_app_settings().egress_proxy;
  return egress.openai_via_proxy && !text::trim(egress.proxy_url).empty();
}

bool refresh_desktop_app_installed() {
  const bool installed = run_powershell(ChatGptAppAction::InstalledCheck, false).succeeded();
  auto& cache = installed_cache();
  // The lock is taken only after the script has ended, so a check that lasts up to 25 seconds does
  // not block readers of the cache. When two checks overlap, the last to store its answer wins.
  std::lock_guard lock(cache.mutex);
  cache.checked_at = chr::steady_clock::now();
  cache.installed = installed;
  return installed;
}

bool desktop_app_status() {
  {
    // The inner block releases the mutex before the refresh, which locks the same non-recursive
    // mutex and would otherwise deadlock. The comparison is strict: an answer 59 seconds old is
    // reused, one of exactly 60 seconds is checked again.
    auto& cache = installed_cache();
    std::lock_guard lock(cache.mutex);
    if (cache.checked_at && chr::steady_clock::now() - *cache.checked_at < kInstalledCacheAge)
      return cache.installed;
  }
  return refresh_desktop_app_installed();
}

void forget_desktop_app_status() {
  auto& cache = installed_cache();
  std::lock_guard lock(cache.mutex);
  cache.checked_at.reset();
}

AppResult<void> launch_chatgpt_app(const ChatGptLaunchHooks& hooks) {
  return open_chatgpt(ChatGptAppAction::Launch, "Could not launch the official ChatGPT app.", hooks);
}

AppResult<void> restart_chatgpt_app(const ChatGptLaunchHooks& hooks) {
  return open_chatgpt(ChatGptAppAction::Restart, "Could not restart the official ChatGPT app.", hooks);
}

AppResult<bool> quit_chatgpt_app(bool proxy_launch) {
  // A running check that fails for any reason returns false without sending a quit request, so
  // false is no error here.
  if (!run_powershell(ChatGptAppAction::RunningCheck, proxy_launch).succeeded()) return false;
  const auto quit = run_powershell(ChatGptAppAction::Quit, proxy_launch);
  if (quit.succeeded()) return true;
  // Exit code 3 gets the text that asks the user to confirm or quit by hand. Other failures show
  // the code, as "Some(1)" for exit code 1, or "None" when the script did not complete.
  if (quit.completed && quit.exit_code == 3) return fail(AppError::msg(std::string(kQuitTimeout)));
  const std::string code = quit.completed ? fmt::format("Some({})", quit.exit_code) : "None";
  return fail(
      AppError::msg(fmt::format("未能请求 ChatGPT 退出（PowerShell 退出码 {}），请手动退出后再打开", code)));
}

AppResult<void> start_chatgpt_or_store(const ActionOutcome& outcome, std::string_view failure_text,
                                       const ChatGptLaunchHooks& hooks) {
  // No exit code exists in this case, so the caller's failure text leads and the technical reason
  // follows on its own line.
  if (const auto* error = std::get_if<std::string>(&outcome)) {
    return fail(AppError::msg(fmt::format("{}\n{}", failure_text, *error)));
  }
  const auto& result = std::get<ScriptResult>(outcome);
  if (result.exit_code == 0) return {};
  if (!result.output.empty()) spdlog::warn("[codex] {}", result.output);
  switch (result.exit_code) {
    case 3:
      return fail(AppError::msg(std::string(kQuitTimeout)));
    case 4: {
      // Failing to open the Store page does not change the result, only the wording: the call
      // returns an error either way, since the application did not start.
      const bool opened = platform::open_with_default_handler(kChatGptStoreLink).has_value();
      spdlog::warn("[codex] ChatGPT did not start on Windows; Store page opened={}", opened);
      const std::string language = hooks.ui_language ? hooks.ui_language() : std::string("en");
      return fail(AppError::msg(with_output(store_page_text(language, opened), result.output)));
    }
    case 5:
    case 6: {
      // Without the hook the index is 0, which selects English, in line with the "en" fallback
      // used for exit code 4.
      const std::uint8_t index = hooks.ui_language_index ? hooks.ui_language_index() : 0;
      return fail(AppError::msg(with_output(start_failed_text(index), result.output)));
    }
    default:
      return fail(AppError::msg(std::string(kNotInstalled)));
  }
}

}  // namespace larkspan::codex_desktop
