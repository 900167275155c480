// The stop of a sharing host on a change of model connection, as provider switching
// reaches it: a hook the sharing feature installs at start-up, run on the blocking pool.
// Called by the hot switch and by the update of the current provider; unset, nothing runs.
#pragma once

#include <functional>

#include "base/support/app_error.hpp"
#include "settings/app_config/provider.hpp"

namespace larkspan::providers::takeover {

/// Stops a host whose connection differs from `provider`'s (blocks up to 5 s).
using ConnectionChangeHook = std::function<void(const app_config::Provider& provider)>;

void set_connection_change_hook(ConnectionChangeHook hook);
/// Runs the hook on the blocking pool and waits; "无法停止旧连接的分享服务" when that task fails.
AppResult<void> stop_sharing_on_connection_change(const app_config::Provider& provider);

}  // namespace larkspan::providers::takeover
