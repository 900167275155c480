/*
 * Fans each notification out to one queue per subscriber: the channel copies the message into the
 * queues and signals them, and receivers take from their own queue on their own threads. The
 * channel holds the queues weakly, so dropping a receiver is enough to unsubscribe it. Where both
 * locks are needed, the channel's mutex is taken before the queue's.
 */
#include "codex/app_server/notification_channel.hpp"

namespace larkspan::codex_app_server {

// The caller must hold the queue's mutex. A loss is reported before the messages still held,
// because the dropped ones were older. The closed flag is not consumed, so once drained, each
// later call reports the end again.
std::optional<NotificationEvent> NotificationReceiver::take_locked() {
  if (queue_->missed > 0) {
    const auto missed = std::exchange(queue_->missed, 0);
    return NotificationEvent{NotificationLagged{missed}};
  }
  if (!queue_->messages.empty()) {
    auto message = std::move(queue_->messages.front());
    queue_->messages.pop_front();
    return NotificationEvent{std::move(message)};
  }
  if (queue_->closed) return NotificationEvent{NotificationClosed{}};
  return std::nullopt;
}

NotificationEvent NotificationReceiver::recv() {
  std::unique_lock lock(queue_->mutex);
  for (;;) {
    if (auto event = take_locked()) return std::move(*event);
    queue_->ready.wait(lock);
  }
}

std::optional<NotificationEvent> NotificationReceiver::recv_for(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(queue_->mutex);
  for (;;) {
    if (auto event = take_locked()) return event;
    // The deadline is absolute, so spurious wakeups do not lengthen the wait. The last look
    // catches an event that arrived while the lock was being regained.
    if (queue_->ready.wait_until(lock, deadline) == std::cv_status::timeout) return take_locked();
  }
}

NotificationReceiver NotificationChannel::subscribe() {
  auto queue = std::make_shared<detail::NotificationQueue>();
  queue->capacity = capacity_;
  std::lock_guard lock(mutex_);
  // Read and registered under the channel's mutex: a concurrent close either finds this queue in
  // the list or is seen here. Otherwise the receiver could wait forever.
  queue->closed = closed_;
  if (!closed_) receivers_.push_back(queue);
  return NotificationReceiver(std::move(queue));
}

void NotificationChannel::send(const boost::json::object& message) {
  std::lock_guard lock(mutex_);
  std::erase_if(receivers_, [](const auto& weak) { return weak.expired(); });
  for (const auto& weak : receivers_) {
    auto queue = weak.lock();
    if (!queue) continue;
    {
      std::lock_guard queue_lock(queue->mutex);
      // With capacity 3 and messages 1, 2, 3 held, sending 4 drops 1; the receiver then gets a lag
      // of 1, followed by 2, 3, 4.
      if (queue->messages.size() >= queue->capacity) {
        queue->messages.pop_front();
        ++queue->missed;
      }
      queue->messages.push_back(message);
    }
    queue->ready.notify_all();
  }
}

void NotificationChannel::close() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  for (const auto& weak : receivers_) {
    if (auto queue = weak.lock()) {
      {
        std::lock_guard queue_lock(queue->mutex);
        queue->closed = true;
      }
      queue->ready.notify_all();
    }
  }
  receivers_.clear();
}

}  // namespace larkspan::codex_app_server
