// Desktop notifications over the session bus (org.freedesktop.Notifications): the
// server's capabilities are asked once per connection; a notification carries the
// title, the body and the program's icon name, and, when the server offers actions
// and a launch link is given, a default action that opens the link when clicked.
// Called by `show_notification` through the blocking pool; runs its bus work on the
// bus thread and never waits there.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/session_bus.hpp"

namespace larkspan::platform {

struct DesktopNotification {
  std::string title;
  std::string body;
  /// Opened when the notification is clicked (empty: no action).
  std::string launch;
};

/// What became of one notification on the bus.
struct NotifyOutcome {
  enum class Kind { Shown, NoServer, Failed };
  Kind kind = Kind::Failed;
  std::uint32_t id = 0;
  /// Whether the notification carries the open action.
  bool with_action = false;
  std::string detail;
};

/// Queues the notification for the bus; `done` (optional) runs on the bus thread with the
/// outcome. False when the bus refused the job (queue full, connection ended).
bool send_desktop_notification(SessionBus& bus, DesktopNotification notification,
                               std::chrono::milliseconds call_limit = kBusCallLimit,
                               std::function<void(NotifyOutcome)> done = {});

}  // namespace larkspan::platform
