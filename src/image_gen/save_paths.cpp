#include "image_gen/save_paths.hpp"

#include <map>
#include <mutex>

namespace larkspan::image_gen {
namespace {

using Clock = std::chrono::steady_clock;

struct SavePathRegistry {
  std::mutex mutex;
  std::map<std::string, Clock::time_point, std::less<>> approved;
  std::function<Clock::time_point()> clock;

  Clock::time_point now() const { return clock ? clock() : Clock::now(); }
  void prune(Clock::time_point at) {
    std::erase_if(approved, [at](const auto& entry) {
      return std::chrono::duration_cast<std::chrono::seconds>(at - entry.second).count() > 599;
    });
  }
};

SavePathRegistry& approved_save_paths() {
  static SavePathRegistry registry;
  return registry;
}

}  // namespace

void approve_save_path(std::string path) {
  auto& registry = approved_save_paths();
  std::lock_guard lock(registry.mutex);
  const auto at = registry.now();
  registry.prune(at);
  registry.approved[std::move(path)] = at;
}

bool consume_save_path(std::string_view path) {
  auto& registry = approved_save_paths();
  std::lock_guard lock(registry.mutex);
  registry.prune(registry.now());
  const auto found = registry.approved.find(path);
  if (found == registry.approved.end()) return false;
  registry.approved.erase(found);
  return true;
}

void set_save_path_clock_for_tests(std::function<Clock::time_point()> clock) {
  auto& registry = approved_save_paths();
  std::lock_guard lock(registry.mutex);
  registry.clock = std::move(clock);
}

}  // namespace larkspan::image_gen
