#include "proxy/access_log/outcome_slot.hpp"

#include <limits>

namespace larkspan::proxy::access_log {

namespace {
template <typename Fn>
void with_slot(const http::Extensions& extensions, Fn&& fn) {
  auto* slot = extensions.get<AccessOutcomeSlot>();
  if (slot == nullptr) return;
  std::lock_guard lock(slot->mutex);
  fn(slot->outcome);
}
}  // namespace

std::shared_ptr<AccessOutcomeSlot> install_slot(http::Extensions& extensions) {
  auto slot = std::make_shared<AccessOutcomeSlot>();
  extensions.insert_shared(slot);
  return slot;
}

ResponseOutcome snapshot_outcome(AccessOutcomeSlot& slot) {
  std::lock_guard lock(slot.mutex);
  return slot.outcome;
}

void count_attempt(const http::Extensions& extensions) {
  with_slot(extensions, [](ResponseOutcome& o) {
    if (o.attempts != std::numeric_limits<std::uint32_t>::max()) ++o.attempts;
  });
}

void clear_error(const http::Extensions& extensions) {
  with_slot(extensions, [](ResponseOutcome& o) { o.error_message.reset(); });
}

void record_forward_error(const http::Extensions& extensions, const ProxyError& error) {
  with_slot(extensions, [&](ResponseOutcome& o) { o.error_message = error::error_log_summary(error); });
}

}  // namespace larkspan::proxy::access_log
