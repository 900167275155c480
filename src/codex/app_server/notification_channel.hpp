// A broadcast channel of app-server notifications: every receiver gets each message sent
// after it subscribed, at its own pace; one that falls more than the capacity behind
// loses the oldest messages and is told how many. Closing wakes every receiver.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace larkspan::codex_app_server {

/// Messages a slow receiver may hold before the oldest are dropped.
inline constexpr std::size_t kNotificationCapacity = 4096;

struct NotificationLagged {
  std::uint64_t missed = 0;
};
struct NotificationClosed {};

/// One receive: a notification, a report of missed ones, or the end of the channel.
using NotificationEvent = std::variant<boost::json::object, NotificationLagged, NotificationClosed>;

namespace detail {
struct NotificationQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<boost::json::object> messages;
  std::uint64_t missed = 0;
  bool closed = false;
  std::size_t capacity = kNotificationCapacity;
};
}  // namespace detail

/// The receiving side held by one subscriber.
class NotificationReceiver {
 public:
  explicit NotificationReceiver(std::shared_ptr<detail::NotificationQueue> queue)
      : queue_(std::move(queue)) {}
  /// Blocks until an event is available.
  NotificationEvent recv();
  /// Waits at most `limit`; nothing when no event came.
  std::optional<NotificationEvent> recv_for(std::chrono::milliseconds limit);

 private:
  std::optional<NotificationEvent> take_locked();
  std::shared_ptr<detail::NotificationQueue> queue_;
};

/// The sending side, owned by the runtime.
class NotificationChannel {
 public:
  explicit NotificationChannel(std::size_t capacity = kNotificationCapacity) : capacity_(capacity) {}
  /// A new receiver; a closed channel gives a receiver that sees the end at once.
  NotificationReceiver subscribe();
  /// Delivers to every live receiver; with none the message is dropped.
  void send(const boost::json::object& message);
  /// Ends the channel for every receiver (after they drain what they hold).
  void close();

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<detail::NotificationQueue>> receivers_;
  bool closed_ = false;
  std::size_t capacity_;
};

}  // namespace larkspan::codex_app_server
