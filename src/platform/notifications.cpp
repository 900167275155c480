#include "platform/notifications.hpp"

#include <spdlog/spdlog.h>

#include <atomic>
#include <boost/json.hpp>

#include "base/support/event_bus.hpp"

namespace larkspan::platform {

namespace {
std::atomic<bool>& focused_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}
}  // namespace

AppResult<void> show_notification(std::string_view title, std::string_view body, std::string_view launch) {
  spdlog::info("[Notification] {} · {}", title, body);
  boost::json::object payload;
  payload["title"] = title;
  payload["body"] = body;
  payload["launch"] = launch;
  emit_event("desktop-notification", std::move(payload));
  return {};
}

bool main_window_focused() { return focused_flag().load(); }
void set_main_window_focused(bool focused) { focused_flag().store(focused); }

}  // namespace larkspan::platform
