#include "base/support/event_bus.hpp"

namespace larkspan {

EventBus& EventBus::instance() {
  static EventBus bus;
  return bus;
}

void EventBus::emit(std::string name, boost::json::value payload) {
  std::vector<Subscriber> targets;
  {
    std::lock_guard lock(mutex_);
    targets.reserve(subscribers_.size());
    for (const auto& [id, s] : subscribers_) targets.push_back(s);
  }
  const Event event{std::move(name), std::move(payload)};
  for (const auto& s : targets) s(event);
}

EventBus::SubscriptionId EventBus::subscribe(Subscriber subscriber) {
  std::lock_guard lock(mutex_);
  const auto id = next_id_++;
  subscribers_.emplace_back(id, std::move(subscriber));
  return id;
}

void EventBus::unsubscribe(SubscriptionId id) {
  std::lock_guard lock(mutex_);
  std::erase_if(subscribers_, [id](const auto& entry) { return entry.first == id; });
}

EventRecorder::EventRecorder()
    : id_(EventBus::instance().subscribe([this](const Event& e) {
        std::lock_guard lock(mutex_);
        events_.push_back(e);
      })) {}

EventRecorder::~EventRecorder() { EventBus::instance().unsubscribe(id_); }

std::vector<Event> EventRecorder::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<Event> EventRecorder::named(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<Event> out;
  for (const auto& e : events_) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

}  // namespace larkspan
