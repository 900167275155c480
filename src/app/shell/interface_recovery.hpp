// Interface recovery: the user's request to rebuild the main window while the back end keeps
// running — the confirmation, the end of the old window, the replacement with a marker script
// that carries the request's id, and the wait for the replacement's readiness report; every
// failure ends in the failure dialog. Called by the menu-event handler and the
// `interface_recovery_ready` command; never holds its lock across a wait or an open dialog.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/support/app_error.hpp"
#include "platform/dialogs.hpp"

namespace larkspan::interface_recovery {

/// The id of the recovery item in the Help submenu of the application menu.
inline constexpr std::string_view kMenuId = "recover_interface";

struct RecoveryRequest {
  std::string id;                               // UUID version 4
  std::chrono::steady_clock::time_point since;  // when the current phase began
  std::uint8_t phase = 0;                       // 0 awaiting confirmation, 1 awaiting readiness, 2 failed
};

struct RecoveryTexts {
  std::string_view menu;
  std::string_view title;
  std::string_view message;
  std::string_view confirm;
  std::string_view cancel;
  std::string_view failure_title;
  std::string_view failure_message;
  std::string_view ok;
};
/// "en", "ja", "zh-TW"; any other code gives the Simplified Chinese texts.
const RecoveryTexts& recovery_texts(std::string_view language);

enum class DialogKind { Warning, Error };

/// What recovery needs of the window shell.
struct WindowShell {
  std::function<bool()> main_window_exists;
  std::function<AppResult<void>()> destroy_main_window;
  /// Builds the window "main" from the application configuration with the initialization
  /// script, shows it and brings it forward.
  std::function<AppResult<void>(const std::string& script)> create_main_window;
  /// Shows a message dialog without waiting for it; `answered(true)` when its accepting
  /// (first) button was chosen, `answered(false)` for any other end.
  std::function<void(DialogKind, const platform::MessageDialog&, std::function<void(bool)> answered)>
      show_dialog;
  /// Sets the label of the recovery item; empty when there is no application menu.
  std::function<AppResult<void>(std::string_view label)> set_menu_label;
  std::function<void()> show_main_window;
  /// The user-interface language code.
  std::function<std::string()> language;
};

/// The headless shell: no window and no application menu. Its configuration lists no window,
/// so a replacement cannot be created ("主窗口设置未找到"); dialogs are the platform's text
/// dialogs with their scripted answers.
WindowShell headless_window_shell();

struct Timings {
  std::chrono::milliseconds close_wait{3000};  // for the old window to disappear
  std::chrono::milliseconds close_poll{25};
  std::chrono::milliseconds ready_wait{15000};  // for the replacement's readiness report
};

/// The managed recovery state: at most one request, and the shell it drives.
struct RecoveryState {
  explicit RecoveryState(WindowShell window_shell, Timings wait = {})
      : shell(std::move(window_shell)), timings(wait) {}
  const WindowShell shell;
  const Timings timings;
  std::mutex mutex;
  std::optional<RecoveryRequest> request;
};

/// Sets the recovery item's label to `menu` of the current language; nothing without a menu.
void relabel_menu_item(RecoveryState& state);
/// The menu-event handler: acts on `kMenuId` only.
void on_recover_menu(const std::shared_ptr<RecoveryState>& state, std::string_view menu_id);
/// The recovery task (after the confirmation), on the async runtime.
boost::asio::awaitable<void> recreate_main_window(std::shared_ptr<RecoveryState> state, std::string id);
/// Ends the request `id` with the failure dialog; a stale or repeated failure is ignored.
void fail(const std::shared_ptr<RecoveryState>& state, const std::string& id, const std::string& reason);
/// Removes and returns the request when its id is `id`.
std::optional<RecoveryRequest> take_request(RecoveryState& state, std::string_view id);
/// `interface_recovery_ready`: completes the request `recovery_id` in phase 1 when the
/// calling window is "main"; anything else changes nothing.
void ready(RecoveryState& state, std::string_view window_label, std::string_view recovery_id);
/// "window.__LK_INTERFACE_RECOVERY_ID__ = \"<id>\";" with the id as an escaped string literal.
std::string marker_script(std::string_view id);

}  // namespace larkspan::interface_recovery
