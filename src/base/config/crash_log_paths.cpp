#include "base/config/crash_log_paths.hpp"

#include <mutex>
#include <optional>

#include "base/config/paths.hpp"
#include "base/support/guarded.hpp"

namespace larkspan::crash_log {
namespace {

namespace fs = std::filesystem;

// LOG_BASE_DIR: set once by start-up.
struct LogBaseTag;
auto& log_base_slot() { return process_wide<LogBaseTag, std::optional<fs::path>>(); }

}  // namespace

bool set_log_base_dir(fs::path dir) {
  return log_base_slot().update([&](std::optional<fs::path>& slot) {
    if (slot) return false;
    slot = std::move(dir);
    return true;
  });
}

fs::path get_log_base_dir() {
  if (auto dir = log_base_slot().get()) return *dir;
  const fs::path profile = config::get_profile_dir().value_or(fs::path("."));
  return profile / config::kDataDirName;
}

fs::path get_log_dir() { return get_log_base_dir() / "logs"; }

}  // namespace larkspan::crash_log
