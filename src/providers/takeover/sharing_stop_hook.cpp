#include "providers/takeover/sharing_stop_hook.hpp"

#include <chrono>
#include <mutex>

#include "base/runtime/runtime.hpp"

namespace larkspan::providers::takeover {
namespace {

struct HookHolder {
  std::mutex mutex;
  ConnectionChangeHook hook;
};

HookHolder& connection_change_holder() {
  static HookHolder instance;
  return instance;
}

}  // namespace

void set_connection_change_hook(ConnectionChangeHook hook) {
  std::lock_guard lock(connection_change_holder().mutex);
  connection_change_holder().hook = std::move(hook);
}

AppResult<void> stop_sharing_on_connection_change(const app_config::Provider& provider) {
  ConnectionChangeHook hook;
  {
    std::lock_guard lock(connection_change_holder().mutex);
    hook = connection_change_holder().hook;
  }
  if (!hook) return {};
  auto stopping = runtime::spawn_blocking([hook, provider] {
    hook(provider);
    return true;
  });
  // The stop itself is bounded by 5 s; a pool that cannot run it in time counts as a failure.
  if (stopping.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
    return std::unexpected(AppError::msg("无法停止旧连接的分享服务"));
  }
  try {
    stopping.get();
  } catch (...) {
    return std::unexpected(AppError::msg("无法停止旧连接的分享服务"));
  }
  return {};
}

}  // namespace larkspan::providers::takeover
