// The PowerShell scripts that check, start, restart and close the ChatGPT desktop
// application, assembled from fixed pieces. Pure text; called by the application
// control. Never puts a value from outside into a script (the proxy arguments travel
// in an environment variable).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace larkspan::codex_desktop {

/// What a script does with the ChatGPT package.
enum class ChatGptAppAction : std::uint8_t {
  InstalledCheck = 0,
  RunningCheck = 1,
  Launch = 2,
  Restart = 3,
  Quit = 4
};

/// The environment variable carrying the application's command-line proxy arguments.
inline constexpr std::string_view kDesktopProxyArgsVariable = "LARKSPAN_DESKTOP_PROXY_ARGS";

/// The PowerShell expression of the ChatGPT processes started from the package.
std::string_view chatgpt_processes();

/// Closes the running copies (exit 3 when they are still there after 20 s).
std::string close_part();

/// The launch script: packaged activation then a direct start, or (with a proxy) a
/// direct start with the proxy arguments then the packaged helper.
std::string chatgpt_launch_script(bool proxy_launch);

/// The whole script of an action: the wrapper, the package lookup, the application-id
/// prelude where the action needs it, and the action's body.
std::string chatgpt_action_script(ChatGptAppAction action, bool proxy_launch);

}  // namespace larkspan::codex_desktop
