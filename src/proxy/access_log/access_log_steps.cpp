/*
 * Wraps two database calls of the access log: one saves a setting as text, the other writes a
 * batch of events and may follow it with a callback.
 */
#include "proxy/access_log/access_log_steps.hpp"

#include <fmt/format.h>

#include "database/dao/settings.hpp"

namespace larkspan::proxy::access_log_steps {

AppResult<void> save_capture_switch(database::Database& db, bool on) {
  auto saved = database::dao::settings::set_setting(db, kCaptureSettingKey, on ? "true" : "false");
  if (!saved) return fail(AppError::msg(fmt::format("保存记录内容开关失败。\n{}", saved.error().display())));
  return {};
}

std::vector<AppResult<void>> apply_writer_events(
    database::Database& db, const std::vector<database::dao::access_log::AccessLogWrite>& events, bool trim,
    const std::function<void(database::Database&)>& trim_bodies) {
  auto results = database::dao::access_log::write_access_log_events(db, events);
  // An empty function is skipped here, since calling an empty std::function throws.
  if (trim && trim_bodies) trim_bodies(db);
  return results;
}

}  // namespace larkspan::proxy::access_log_steps
