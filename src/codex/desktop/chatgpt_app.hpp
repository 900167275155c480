// Control of the ChatGPT desktop application: checked, started, restarted and closed
// through short PowerShell scripts ("powershell.exe" on PATH), with the installed state
// cached for a minute. Called on the blocking pool by the login and desktop commands,
// the doctor, the workspace features and install_or_repair_codex; never runs a script
// without a time limit and never leaves a PowerShell child behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "base/support/app_error.hpp"
#include "codex/cli/child_process.hpp"
#include "codex/desktop/chatgpt_scripts.hpp"

namespace larkspan::codex_desktop {

/// What the launch asks of the layers above this one: the outbound proxy handed to
/// child processes and the user-interface language of the failure texts. A member
/// left empty means no proxy, no managed tunnel, and English.
struct ChatGptLaunchHooks {
  /// The proxy address for child processes (none: direct), or why it cannot be told.
  std::function<AppResult<std::optional<std::string>>()> child_proxy_url;
  /// The standard proxy variables of a child using that address.
  std::function<codex_cli::EnvList(const std::string& proxy_url)> child_proxy_env;
  /// True while a managed tunnel carries this computer's OpenAI traffic.
  std::function<bool()> managed_tunnel_active;
  /// The language tag ("en", "ja", "zh-TW", ...) and index (0 English, 1 Simplified
  /// Chinese, 2 Traditional Chinese, 3 Japanese) of the user interface.
  std::function<std::string()> ui_language;
  std::function<std::uint8_t()> ui_language_index;
};

/// A script that ran: its exit code and its output (lossy UTF-8, trimmed).
struct ScriptResult {
  std::int32_t exit_code = 0;
  std::string output;
};

/// The outcome of an action: the script's result or an error text.
using ActionOutcome = std::variant<ScriptResult, std::string>;

/// Whether a script completed, and its exit code (0 when it did not complete).
struct PowershellRun {
  bool completed = false;
  std::int32_t exit_code = 0;
  bool succeeded() const { return completed && exit_code == 0; }
};

/// The program that runs the scripts, looked up in PATH.
inline constexpr std::string_view kPowershellProgram = "powershell.exe";
std::optional<std::filesystem::path> find_powershell();

/// The time limit of an action's script: 120 s to start or restart, 25 s otherwise.
std::chrono::seconds action_time_limit(ChatGptAppAction action);

/// Runs the action's script. `Launch` and `Restart` carry the child proxy variables
/// and, with a proxy, the application's proxy arguments.
ActionOutcome run_chatgpt_app_action(ChatGptAppAction action, bool proxy_launch,
                                     const ChatGptLaunchHooks& hooks = {});

/// The action, with failures and non-empty output of a failed script logged.
PowershellRun run_powershell(ChatGptAppAction action, bool proxy_launch,
                             const ChatGptLaunchHooks& hooks = {});

/// True when a managed tunnel is in force or the settings send OpenAI traffic through
/// a configured proxy.
bool proxy_launch_required(const ChatGptLaunchHooks& hooks);

/// The installed state, reused for 60 seconds after a check.
bool desktop_app_status();
/// The installed state, checked now (and remembered).
bool refresh_desktop_app_installed();
/// Forgets the remembered installed state (tests).
void forget_desktop_app_status();

/// Starts the application; the error text a user reads otherwise.
AppResult<void> launch_chatgpt_app(const ChatGptLaunchHooks& hooks);
/// Closes and starts the application again.
AppResult<void> restart_chatgpt_app(const ChatGptLaunchHooks& hooks);
/// Asks the application to quit: true when it was running and closed.
AppResult<bool> quit_chatgpt_app(bool proxy_launch);

/// Turns the outcome of `Launch` or `Restart` into success or the user's error text;
/// exit code 4 opens the application's Store page.
AppResult<void> start_chatgpt_or_store(const ActionOutcome& outcome, std::string_view failure_text,
                                       const ChatGptLaunchHooks& hooks);

/// The Store page of the ChatGPT desktop application.
inline constexpr std::string_view kChatGptStoreLink = "ms-windows-store://pdp/?ProductId=9PLM9XGG6VKS";

}  // namespace larkspan::codex_desktop
