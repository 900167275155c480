// The two blocking steps of the proxy's access log, each run once on the
// blocking pool by its caller: saving the body-capture switch, and applying
// a batch of writer events (with the optional trim of stored bodies). Holds
// the database only for its own statements.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/support/app_error.hpp"
#include "database/dao/access_log.hpp"

namespace larkspan::proxy::access_log_steps {

inline constexpr std::string_view kCaptureSettingKey = "access_log_capture_bodies";

/// Stores "true" or "false"; the error text is "保存记录内容开关失败。\n{error}".
AppResult<void> save_capture_switch(database::Database& db, bool on);

/// Applies the events in one transaction; when `trim` is set, then runs
/// `trim_bodies` whatever the events' results. Returns each event's result, in order.
std::vector<AppResult<void>> apply_writer_events(
    database::Database& db, const std::vector<database::dao::access_log::AccessLogWrite>& events, bool trim,
    const std::function<void(database::Database&)>& trim_bodies);

}  // namespace larkspan::proxy::access_log_steps
