// The process-wide event bus: every event pushed to the user interface
// ("proxy-notice", "turn-cost", "provider-switched", ...) goes through `emit`.
// Subscribers (the command bridge, tests) receive each event in emit order.
// Never blocks the emitter on a slow subscriber for longer than its callback.
#pragma once

#include <boost/json/value.hpp>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace larkspan {

struct Event {
  std::string name;
  boost::json::value payload;
};

class EventBus {
 public:
  using Subscriber = std::function<void(const Event&)>;
  using SubscriptionId = std::uint64_t;

  /// The process-wide bus, created on first use.
  static EventBus& instance();

  void emit(std::string name, boost::json::value payload);
  SubscriptionId subscribe(Subscriber subscriber);
  void unsubscribe(SubscriptionId id);

 private:
  std::mutex mutex_;
  std::vector<std::pair<SubscriptionId, Subscriber>> subscribers_;
  SubscriptionId next_id_ = 1;
};

/// Shorthand for EventBus::instance().emit.
inline void emit_event(std::string name, boost::json::value payload) {
  EventBus::instance().emit(std::move(name), std::move(payload));
}

/// Collects events while alive (tests).
class EventRecorder {
 public:
  EventRecorder();
  ~EventRecorder();
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;
  std::vector<Event> events() const;
  std::vector<Event> named(std::string_view name) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  EventBus::SubscriptionId id_;
};

}  // namespace larkspan
