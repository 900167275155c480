/*
 * Keeps one process-wide probe behind a mutex; a caller copies the shared pointer under the lock
 * and runs the probe after releasing it, so a slow probe holds up nobody who swaps or reads the
 * slot.
 */
#include "proxy/model_routing/quorvel_probe.hpp"

#include <mutex>

namespace larkspan::proxy::quorvel {

namespace {

struct ProbeSlot {
  std::mutex mutex;
  std::shared_ptr<const YesNoProbe> probe;
};

ProbeSlot& memory_filter_slot() {
  static ProbeSlot slot;
  return slot;
}

std::shared_ptr<const YesNoProbe> current_probe() {
  auto& slot = memory_filter_slot();
  std::lock_guard lock(slot.mutex);
  return slot.probe;
}

}  // namespace

void set_memory_filter_probe(YesNoProbe probe) {
  // An empty function becomes a null pointer, so readers need test only the pointer.
  auto shared = probe ? std::make_shared<const YesNoProbe>(std::move(probe)) : nullptr;
  auto& slot = memory_filter_slot();
  std::lock_guard lock(slot.mutex);
  slot.probe = std::move(shared);
}

bool has_memory_filter_probe() { return current_probe() != nullptr; }

boost::asio::awaitable<std::optional<double>> probe_memory_filter(std::shared_ptr<database::Database> db,
                                                                  std::string text, std::string question) {
  // This copy keeps the callable alive while the coroutine is suspended, even if the slot is
  // refilled.
  const auto probe = current_probe();
  if (!probe) co_return std::nullopt;
  auto answer = co_await (*probe)(std::move(db), std::move(text), std::move(question));
  co_return answer;
}

}  // namespace larkspan::proxy::quorvel
