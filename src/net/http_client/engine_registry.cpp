#include "net/http_client/engine_registry.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "base/runtime/runtime.hpp"
#include "net/http_client/engine.hpp"

namespace larkspan::http_client {

EngineRegistry::EngineRegistry(boost::asio::execution_context& context) : service(context) {}

void EngineRegistry::add(Engine& engine) {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    engines_.insert(&engine);
    first = !std::exchange(stop_asked_, true);
  }
  // Asked here, not when the registry is made: two threads may make one at once, and Asio keeps
  // only one of them. Outside the lock: the runtime's end takes this lock while it holds its own.
  if (first) (void)runtime::at_context_stop(context(), [this] { end_transfers(); });
}

void EngineRegistry::remove(Engine& engine) {
  std::lock_guard lock(mutex_);
  engines_.erase(&engine);
}

void EngineRegistry::shutdown() { end_transfers(); }

void EngineRegistry::end_transfers() {
  // Held outside the lock: an engine whose last transfer ends goes, and takes itself out.
  std::vector<std::shared_ptr<Engine>> engines;
  {
    std::lock_guard lock(mutex_);
    for (Engine* engine : engines_) {
      if (auto held = engine->weak_from_this().lock()) engines.push_back(std::move(held));
    }
  }
  for (const auto& engine : engines) engine->end_transfers();
}

}  // namespace larkspan::http_client
