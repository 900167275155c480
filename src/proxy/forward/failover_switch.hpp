// The failover switch: after the provider loop served a request from a provider
// other than the application's current one, a detached task makes that provider
// the current one under the application's provider-switch lock and tells the
// user interface ("provider-switched", source "failover"). One switch per
// application and provider at a time; never reports back to the request.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/support/app_error.hpp"

namespace larkspan::database {
class Database;
}

namespace larkspan::proxy::failover_switch {

/// The switches in progress, "{app}:{provider id}", one set per proxy server.
struct FailoverBookkeeping {
  std::mutex mutex;
  std::set<std::string, std::less<>> in_progress;
};

/// Answer of a locked switch step: whether Codex was switched, or why it was refused.
using SwitchResult = AppResult<bool>;

/// What the switch needs of the proxy service and the shell. Every member is
/// optional; the comments give what an empty one means.
struct SwitchServices {
  /// Runs `body` while holding the application's provider-switch lock (blocking).
  /// Empty: `body` runs without a lock.
  std::function<SwitchResult(std::string_view app_type, const std::function<SwitchResult()>& body)>
      with_switch_lock;
  /// The proxy service's hot switch of the current provider under takeover
  /// (called while the lock is held; takes no switch lock itself). Empty: the
  /// provider becomes current in the database and the settings, Codex's live
  /// configuration is left to the proxy service.
  std::function<SwitchResult(std::string_view app_type, std::string_view provider_id)> switch_provider_hot;
  /// The program is exiting. Empty: never.
  std::function<bool()> exiting;
  /// Wakes the tray refresh. Empty: nothing.
  std::function<void()> request_tray_refresh;
  /// There is a user interface to switch for (the application handle).
  bool has_app_handle = true;
};

/// "对齐本地当前供应商失败: {error}" for a failed alignment, none for success.
std::optional<std::string> align_provider_error_text(const AppResult<void>& result);

/// The switch itself, run to its end on the calling thread (it blocks on the
/// database, the settings and the lock). Returns whether it switched.
bool switch_provider_task(const std::shared_ptr<database::Database>& db, const SwitchServices& services,
                          std::string app_type, std::string provider_id, std::string provider_name,
                          const std::shared_ptr<FailoverBookkeeping>& bookkeeping);

/// Starts `switch_provider_task` detached on the blocking pool.
void spawn_switch_task(std::shared_ptr<database::Database> db, SwitchServices services, std::string app_type,
                       std::string provider_id, std::string provider_name,
                       std::shared_ptr<FailoverBookkeeping> bookkeeping);

}  // namespace larkspan::proxy::failover_switch
