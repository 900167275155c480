#include "sharing/build_settings.hpp"

#include <mutex>

namespace larkspan::sharing {
namespace {

struct SettingsHolder {
  std::mutex mutex;
  std::shared_ptr<const BuildSettings> current = std::make_shared<const BuildSettings>();
};

SettingsHolder& holder() {
  static SettingsHolder instance;
  return instance;
}

}  // namespace

std::shared_ptr<const BuildSettings> build_settings() {
  std::lock_guard lock(holder().mutex);
  return holder().current;
}

BuildSettingsOverride::BuildSettingsOverride(BuildSettings settings) {
  std::lock_guard lock(holder().mutex);
  previous_ = std::exchange(holder().current, std::make_shared<const BuildSettings>(std::move(settings)));
}

BuildSettingsOverride::~BuildSettingsOverride() {
  std::lock_guard lock(holder().mutex);
  holder().current = previous_;
}

}  // namespace larkspan::sharing
