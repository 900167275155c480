/*
 * Shows and changes the debugging override of the service origins, and refuses sign-in. A change
 * runs through parsing, one store call and a log line, then answers with the same view that the
 * read command gives. The override itself lives in the settings store; no copy is kept here
 * between calls.
 */
#include "app/commands/lk_dev_commands/lk_dev_commands.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "service_identity/origins.hpp"
#include "settings/accessors.hpp"
#include "settings/store.hpp"

namespace larkspan::commands::lk_dev_commands {

// The callback copies the override out, so the view is built after the settings read has returned.
boost::json::value origin_override_view() {
  std::optional<settings::OriginOverride> stored;
  settings::read_app_settings([&](const settings::AppSettings& s) { stored = s.lk_dev_origin_override; },
                              true);
  boost::json::object view;
  view["controlPlane"] = stored ? stored->control_plane : std::string();
  view["dataPlane"] = stored ? stored->data_plane : std::string();
  view["builtInControlPlane"] = service_identity::origins::kBuiltInControlPlane;
  // The built-in data plane is a comma-separated list with the control plane first: origins A and
  // B give "A,B".
  view["builtInDataPlane"] = fmt::format("{},{}", service_identity::origins::kBuiltInControlPlane,
                                         service_identity::origins::kBuiltInDataPlane);
  return view;
}

AppResult<boost::json::value> set_origin_override(std::string_view control_plane,
                                                  std::string_view data_plane) {
  // Both texts are parsed before anything is stored, so a bad data plane leaves the stored control
  // plane as it was.
  auto control = service_identity::origins::parse_origin_override(control_plane);
  if (!control) return fail(control.error());
  auto data = service_identity::origins::parse_origin_override(data_plane);
  if (!data) return fail(data.error());
  std::optional<settings::OriginOverride> next;
  // Each parse result has two layers: failure outside, "no origin given" inside. One origin alone
  // is stored with an empty text for the other; with neither, `next` stays empty and the store
  // call clears the override.
  if (*control || *data) next = settings::OriginOverride{control->value_or(""), data->value_or("")};
  // Noted before `next` is moved away, because the log line below depends on it.
  const bool cleared = !next;
  // The cause goes to the log only; the caller gets the fixed text "save_failed".
  if (auto saved = settings::set_lk_dev_origin_override(std::move(next)); !saved) {
    spdlog::warn("[lk-dev] 保存服务地址调试覆盖失败: {}", saved.error().display());
    return fail(AppError::msg("save_failed"));
  }
  if (cleared) {
    spdlog::warn("[lk-dev] 服务地址的调试覆盖已移除，恢复使用内置地址");
  } else {
    service_identity::origins::log_override();
  }
  // Read back from the settings, so the answer shows what is stored rather than what was typed.
  return origin_override_view();
}

AppResult<void> register_commands(CommandTable& table) {
  if (auto r = table.register_sync("get_lk_dev_origin_override",
                                   [](CommandArgs&) -> CommandResult { return origin_override_view(); });
      !r) {
    return r;
  }
  if (auto r = table.register_sync("set_lk_dev_origin_override",
                                   [](CommandArgs& args) -> CommandResult {
                                     auto control = args.text("controlPlane");
                                     if (!control) return std::unexpected(CommandFailure(control.error()));
                                     auto data = args.text("dataPlane");
                                     if (!data) return std::unexpected(CommandFailure(data.error()));
                                     auto view = set_origin_override(*control, *data);
                                     if (!view) return std::unexpected(CommandFailure(view.error()));
                                     return std::move(*view);
                                   });
      !r) {
    return r;
  }
  // Both names share one handler that always fails with the same text.
  for (auto name : {"sign_in_lk_dev", "cancel_lk_dev_sign_in"}) {
    if (auto r = table.register_async(name,
                                      [](CommandArgs&) -> CommandResult {
                                        return std::unexpected(CommandFailure(std::string(kNotConnected)));
                                      });
        !r) {
      return r;
    }
  }
  return {};
}

}  // namespace larkspan::commands::lk_dev_commands
