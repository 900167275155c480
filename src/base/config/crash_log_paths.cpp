#include "base/config/crash_log_paths.hpp"

#include <mutex>
#include <optional>

#include "base/config/paths.hpp"

namespace larkspan::crash_log {
namespace {

namespace fs = std::filesystem;

// LOG_BASE_DIR: set once by start-up.
struct LogBaseSlot {
  std::mutex lock;
  std::optional<fs::path> dir;
};

LogBaseSlot& log_base_slot() {
  static LogBaseSlot slot;
  return slot;
}

}  // namespace

bool set_log_base_dir(fs::path dir) {
  auto& slot = log_base_slot();
  std::lock_guard guard(slot.lock);
  if (slot.dir) return false;
  slot.dir = std::move(dir);
  return true;
}

fs::path get_log_base_dir() {
  {
    auto& slot = log_base_slot();
    std::lock_guard guard(slot.lock);
    if (slot.dir) return *slot.dir;
  }
  const fs::path profile = config::get_profile_dir().value_or(fs::path("."));
  return profile / config::kDataDirName;
}

fs::path get_log_dir() { return get_log_base_dir() / "logs"; }

}  // namespace larkspan::crash_log
