/*
 * Turns login items on and off through the platform's autostart entries and brings the own item
 * and the stored setting into agreement. An item kind doubles as the index into the name and
 * message tables, so it is range-checked before use. migrate_login_item ties the steps together:
 * check, create, save, and undo when the save fails.
 */
#include "app/shell/auto_launch.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include "platform/autostart.hpp"
#include "settings/accessors.hpp"
#include "settings/store.hpp"

namespace larkspan::auto_launch {
namespace {

// Indexed by ItemKind, like the three message tables below; all four must keep the same order.
constexpr std::array<std::string_view, 3> kNames = {"Larkspan", "Quillmere", "Fennick"};
constexpr std::array<std::string_view, 3> kCheckFailed = {
    "无法检查 Larkspan 开机自启", "无法检查旧版 Quillmere 开机自启", "无法检查上游旧版开机自启"};
constexpr std::array<std::string_view, 3> kEnableFailed = {
    "无法启用 Larkspan 开机自启", "不允许重新启用旧版 Quillmere 开机自启", "不允许重新启用上游旧版开机自启"};
constexpr std::array<std::string_view, 3> kDisableFailed = {
    "无法回滚 Larkspan 开机自启", "无法清理旧版 Quillmere 开机自启", "无法清理上游旧版开机自启"};

// ItemKind is a plain int, so 3 or -1 can arrive and would index outside the tables.
bool valid(ItemKind kind) { return kind >= 0 && kind <= 2; }

AppResult<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(AppError::msg(fmt::format("无法获取应用路径。\n{}", ec.message())));
  return path;
}

bool launch_on_startup_setting() {
  bool on = false;
  settings::read_app_settings([&](const settings::AppSettings& s) { on = s.launch_on_startup; });
  return on;
}

}  // namespace

AppResult<bool> check_state(ItemKind kind) {
  if (!valid(kind)) return fail(AppError::msg(std::string(kCheckFailed[0])));
  auto enabled = platform::autostart_is_enabled(kNames[kind]);
  // Tests for a failed query, not for "off"; the answer itself is *enabled.
  if (!enabled) return fail(AppError::msg(std::string(kCheckFailed[kind])));
  return *enabled;
}

AppResult<void> enable() {
  auto exe = executable_path();
  if (!exe) return fail(exe.error());
  if (auto written = platform::autostart_enable(kNames[0], *exe); !written) {
    return fail(AppError::msg(fmt::format("启用开机启动失败。\n{}", written.error().display())));
  }
  spdlog::info("已启用开机自启");
  return {};
}

AppResult<void> enable_item(ItemKind kind) {
  // Kinds 1 and 2 get their own refusal text, and an unknown kind such as 7 gets text 1; nothing
  // is written.
  if (kind != 0) return fail(AppError::msg(std::string(kEnableFailed[valid(kind) ? kind : 1])));
  if (!enable()) return fail(AppError::msg(std::string(kEnableFailed[0])));
  return {};
}

AppResult<void> disable(ItemKind kind) {
  if (!valid(kind)) return fail(AppError::msg(std::string(kDisableFailed[0])));
  if (auto removed = platform::autostart_disable(kNames[kind]); !removed) {
    return fail(AppError::msg(std::string(kDisableFailed[kind])));
  }
  if (kind == 0) spdlog::info("已禁用开机自启");
  return {};
}

AppResult<void> save_launch_on_startup() {
  if (!settings::set_launch_on_startup()) return fail(AppError::msg("无法保存 Larkspan 开机自启设置"));
  return {};
}

AppResult<void> migrate_login_item() {
  auto registered = check_state(0);
  if (!registered) return fail(registered.error());
  if (*registered) {
    if (!launch_on_startup_setting()) return save_launch_on_startup();
    return {};
  }
  if (auto created = enable_item(0); !created) return created;
  if (launch_on_startup_setting()) return {};
  // Reached only when this call created the item, since an existing one returned earlier; the
  // rollback therefore cannot remove an item that was there before.
  if (auto saved = save_launch_on_startup(); !saved) {
    if (!disable(0)) return fail(AppError::msg("无法保存开机自启设置，且未能回滚新建的 Larkspan 启动项"));
    return saved;
  }
  return {};
}

}  // namespace larkspan::auto_launch
