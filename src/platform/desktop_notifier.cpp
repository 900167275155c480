/*
 * Sends a notification as a job on the bus thread and opens its link when the user clicks it. The
 * first job on a connection subscribes to the service's two signals and asks for its capabilities,
 * and that answer decides whether a Notify call carries an action. The id in the Notify reply is
 * the key under which the link is kept until ActionInvoked or NotificationClosed takes it out.
 * This state hangs on the connection's `BusContext` and needs no lock, as it stays on the bus
 * thread; opening a link is handed to the blocking pool.
 */
#include "platform/desktop_notifier.hpp"

#include <spdlog/spdlog.h>
#include <systemd/sd-bus.h>

#include <boost/asio/post.hpp>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "base/runtime/runtime.hpp"
#include "platform/desktop_identity.hpp"
#include "platform/opener.hpp"

namespace larkspan::platform {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kLocalKey = "desktop-notifier";
constexpr const char* kDefaultAction = "default";
/// Notifications whose click is still remembered; the oldest is forgotten beyond it.
constexpr std::size_t kRememberedLaunches = 64;

/// The notifier's state on one connection (bus thread only).
struct NotifierState {
  // Empty until GetCapabilities has been answered. A failed call leaves it empty, so the next
  // notification asks again.
  std::optional<bool> offers_actions;
  std::map<std::uint32_t, std::string> launches;
  // Holds the same ids as `launches`, oldest first. An insert or erase in one must be matched in
  // the other, or the limit would drop the wrong links.
  std::deque<std::uint32_t> order;
  std::unique_ptr<BusSignalMatch> action_invoked;
  std::unique_ptr<BusSignalMatch> closed;

  // An id already present keeps its first link and is not queued twice. With 64 ids held, the 65th
  // is added first, then the front of `order` leaves both containers.
  void remember(std::uint32_t id, std::string launch) {
    if (launches.emplace(id, std::move(launch)).second) order.push_back(id);
    while (order.size() > kRememberedLaunches) {
      launches.erase(order.front());
      order.pop_front();
    }
  }
  // Removes the link while handing it over, so a click followed by the close signal finds nothing
  // the second time and the link opens once.
  std::optional<std::string> take(std::uint32_t id) {
    auto it = launches.find(id);
    if (it == launches.end()) return std::nullopt;
    std::string launch = std::move(it->second);
    launches.erase(it);
    std::erase(order, id);
    return launch;
  }
};

// Launching a handler may block, which the bus thread must not do. A failure is only logged, since
// no caller is waiting for it by then.
void open_launch(std::string launch) {
  boost::asio::post(runtime::blocking_pool(), [launch = std::move(launch)] {
    if (auto opened = open_with_default_handler(launch); !opened) {
      spdlog::debug("[Notification] 打开通知链接失败: {}", opened.error().display());
    }
  });
}

// Returns the connection's state and builds it on first use. The cast below is unchecked, so
// nothing but a `NotifierState` may be stored under `kLocalKey`.
std::shared_ptr<NotifierState> notifier_state(BusContext& context) {
  auto& slot = context.locals[kLocalKey];
  if (slot) return std::static_pointer_cast<NotifierState>(slot);
  auto state = std::make_shared<NotifierState>();
  // The state owns the signal matches and these hold the callbacks. A shared pointer in a callback
  // would close a cycle and keep the state alive forever.
  std::weak_ptr<NotifierState> weak = state;
  state->action_invoked = BusSignalMatch::add(
      context.bus, kService, kPath, kInterface, "ActionInvoked", [weak](sd_bus_message* signal) {
        std::uint32_t id = 0;
        const char* key = nullptr;
        auto state = weak.lock();
        if (!state || sd_bus_message_read(signal, "us", &id, &key) < 0) return;
        if (key == nullptr || std::string_view(key) != kDefaultAction) return;
        if (auto launch = state->take(id); launch && !launch->empty()) open_launch(std::move(*launch));
      });
  // A closed notification can no longer be clicked, so its link is dropped here instead of taking
  // up one of the 64 places.
  state->closed = BusSignalMatch::add(context.bus, kService, kPath, kInterface, "NotificationClosed",
                                      [weak](sd_bus_message* signal) {
                                        std::uint32_t id = 0;
                                        std::uint32_t reason = 0;
                                        auto state = weak.lock();
                                        if (state && sd_bus_message_read(signal, "uu", &id, &reason) >= 0) {
                                          state->take(id);
                                        }
                                      });
  slot = state;
  return state;
}

// Appends the fields in the order of Notify's signature, `susssasa{sv}i`. The first negative
// result ends the work and is returned.
int append_notify_arguments(sd_bus_message* call, const DesktopNotification& n, bool with_action) {
  const std::string app(kDesktopAppName);
  const std::string icon(kDesktopIconName);
  int r = sd_bus_message_append(call, "susss", app.c_str(), std::uint32_t{0}, icon.c_str(), n.title.c_str(),
                                n.body.c_str());
  if (r < 0) return r;
  if (with_action) {
    // Key and label alternate in this array, so one action counts as two strings. Without an
    // action an empty array is still written, because the argument itself cannot be left out.
    r = sd_bus_message_append(call, "as", 2, kDefaultAction, "Open");
  } else {
    r = sd_bus_message_append(call, "as", 0);
  }
  if (r < 0) return r;
  r = sd_bus_message_append(call, "a{sv}", 1, "desktop-entry", "s", icon.c_str());
  if (r < 0) return r;
  return sd_bus_message_append(call, "i", std::int32_t{-1});
}

// A reply of another shape gives an empty list, which the caller records as "no actions". The
// strings are copied because `item` points into the reply message.
std::vector<std::string> read_capabilities(sd_bus_message* reply) {
  std::vector<std::string> out;
  if (sd_bus_message_enter_container(reply, 'a', "s") < 0) return out;
  const char* item = nullptr;
  while (out.size() < 64 && sd_bus_message_read(reply, "s", &item) > 0) out.emplace_back(item);
  return out;
}

void notify(sd_bus* bus, std::shared_ptr<NotifierState> state, DesktopNotification n,
            std::chrono::microseconds limit, std::function<void(NotifyOutcome)> done) {
  // Decided before `n` is moved from, and kept for the reply, so the outcome reports what this
  // very message carried.
  const bool with_action = state->offers_actions.value_or(false) && !n.launch.empty();
  // Shared by the callback that fills the message and the one that handles the reply, which runs
  // after this function has returned.
  auto shared = std::make_shared<DesktopNotification>(std::move(n));
  bus_call_async(
      bus, kService, kPath, kInterface, "Notify",
      [shared, with_action](sd_bus_message* call) {
        return append_notify_arguments(call, *shared, with_action);
      },
      limit,
      [state, shared, with_action, done = std::move(done)](sd_bus_message* reply, const sd_bus_error* error) {
        NotifyOutcome outcome;
        std::uint32_t id = 0;
        if (reply != nullptr && sd_bus_message_read(reply, "u", &id) >= 0) {
          outcome.kind = NotifyOutcome::Kind::Shown;
          outcome.id = id;
          outcome.with_action = with_action;
          if (with_action) state->remember(id, shared->launch);
        } else {
          outcome.kind =
              bus_service_absent(error) ? NotifyOutcome::Kind::NoServer : NotifyOutcome::Kind::Failed;
          outcome.detail = bus_error_text(error);
          spdlog::debug("[Notification] 桌面通知未送达: {}", outcome.detail);
        }
        if (done) done(std::move(outcome));
      });
}

}  // namespace

bool send_desktop_notification(SessionBus& bus, DesktopNotification notification,
                               std::chrono::milliseconds call_limit,
                               std::function<void(NotifyOutcome)> done) {
  // The limit applies to each call separately: with 2000 ms (2,000,000 microseconds), a first
  // notification that also asks for capabilities may take about 4 seconds.
  const std::chrono::microseconds limit = call_limit;
  return bus.post([notification = std::move(notification), limit,
                   done = std::move(done)](BusContext& context) mutable {
    auto state = notifier_state(context);
    if (state->offers_actions) {
      notify(context.bus, state, std::move(notification), limit, std::move(done));
      return;
    }
    // The capabilities first (once per connection), then the notification.
    auto pending = std::make_shared<DesktopNotification>(std::move(notification));
    // The reply lambda is not mutable, so its captures are const. Going through shared pointers
    // still lets it move the notification and the callback out.
    auto finish = std::make_shared<std::function<void(NotifyOutcome)>>(std::move(done));
    sd_bus* bus = context.bus;
    bus_call_async(bus, kService, kPath, kInterface, "GetCapabilities", nullptr, limit,
                   [bus, state, pending, finish, limit](sd_bus_message* reply, const sd_bus_error* error) {
                     if (reply == nullptr) {
                       NotifyOutcome outcome;
                       outcome.kind = bus_service_absent(error) ? NotifyOutcome::Kind::NoServer
                                                                : NotifyOutcome::Kind::Failed;
                       outcome.detail = bus_error_text(error);
                       spdlog::debug("[Notification] 桌面通知服务不可用: {}", outcome.detail);
                       if (*finish) (*finish)(std::move(outcome));
                       return;
                     }
                     const auto capabilities = read_capabilities(reply);
                     // Set before `notify` runs, which reads it to decide on the action.
                     state->offers_actions =
                         std::find(capabilities.begin(), capabilities.end(), "actions") != capabilities.end();
                     notify(bus, state, std::move(*pending), limit, std::move(*finish));
                   });
  });
}

}  // namespace larkspan::platform
