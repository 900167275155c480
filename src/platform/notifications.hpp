// Desktop notifications (Linux stand-in for Windows toasts): a notification is
// written to the log and pushed to the user interface as the event
// "desktop-notification" with its title, body and launch link; on a session bus it
// also goes to the desktop's notification server (sent from the blocking pool, so
// the caller never waits on the bus). Also holds the shell's "main window focused"
// state, which the headless shell sets.
#pragma once

#include <string>
#include <string_view>

#include "base/support/app_error.hpp"

namespace larkspan::platform {

/// Shows a notification; `launch` is the link opened when it is clicked.
AppResult<void> show_notification(std::string_view title, std::string_view body, std::string_view launch);

/// Whether the window labelled "main" exists and has the focus (false until set).
bool main_window_focused();
void set_main_window_focused(bool focused);

}  // namespace larkspan::platform
