/*
 * Sends each notification to the log and the event bus on the caller's thread, then hands the
 * desktop part to the blocking pool if a session bus is named. The focus flag is separate, atomic
 * state that any thread may read or set.
 */
#include "platform/notifications.hpp"

#include <spdlog/spdlog.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/json.hpp>
#include <cstdlib>

#include "base/runtime/runtime.hpp"
#include "base/support/event_bus.hpp"
#include "platform/desktop_notifier.hpp"
#include "platform/session_bus.hpp"

namespace larkspan::platform {

namespace {
std::atomic<bool>& focused_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

bool session_bus_named() {
  const char* address = std::getenv(kBusAddressVariable);
  // A variable that is set but empty counts as no bus, so no task is posted.
  return address != nullptr && *address != '\0';
}
}  // namespace

AppResult<void> show_notification(std::string_view title, std::string_view body, std::string_view launch) {
  spdlog::info("[Notification] {} · {}", title, body);
  boost::json::object payload;
  payload["title"] = title;
  payload["body"] = body;
  payload["launch"] = launch;
  emit_event("desktop-notification", std::move(payload));
  if (session_bus_named()) {
    // Connecting may wait on the bus: never on the caller's thread (it may serve the network).
    DesktopNotification notification{std::string(title), std::string(body), std::string(launch)};
    // The task owns copies of the three texts, since the caller's views may end before it runs.
    // Its outcome does not reach the caller, who gets success either way.
    boost::asio::post(runtime::blocking_pool(), [notification = std::move(notification)]() mutable {
      if (auto bus = desktop_session_bus()) send_desktop_notification(*bus, std::move(notification));
    });
  }
  return {};
}

bool main_window_focused() { return focused_flag().load(); }
void set_main_window_focused(bool focused) { focused_flag().store(focused); }

}  // namespace larkspan::platform
