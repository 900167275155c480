#include "proxy/access_log/access_log_steps.hpp"

#include <fmt/format.h>

#include "database/dao/settings.hpp"

namespace larkspan::proxy::access_log_steps {

AppResult<void> save_capture_switch(database::Database& db, bool on) {
  auto saved = database::dao::settings::set_setting(db, kCaptureSettingKey, on ? "true" : "false");
  if (!saved) return fail(AppError::msg(fmt::format("保存记录内容开关失败。\n{}", saved.error().display())));
  return {};
}

AppResult<void> apply_writer_event(database::Database& db, database::dao::access_log::AccessLogWrite event, bool trim,
                                   const std::function<void(database::Database&)>& trim_bodies) {
  auto result = database::dao::access_log::write_access_log_event(db, std::move(event));
  if (trim && trim_bodies) trim_bodies(db);
  return result;
}

}  // namespace larkspan::proxy::access_log_steps
