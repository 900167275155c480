// The checked save, the write-time check and the echo of the desktop preferences.
#include <spdlog/spdlog.h>

#include "base/support/text.hpp"
#include "codex/config/codex_config.hpp"
#include "codex/desktop_prefs/codex_desktop_prefs.hpp"
#include "settings/accessors.hpp"

namespace larkspan::codex_desktop_prefs {

CarryAction check_pref_value(std::string_view key, const boost::json::value& value) {
  auto row = lookup_pref_key(key);
  if (!row) {
    spdlog::warn("跳过未知的 Codex 桌面端偏好键 `{}`", key);
    return CarryAction::skip();
  }
  auto checked = codex_runtime_policy::validate_policy_value(*row, value);
  if (!checked) {
    spdlog::warn("跳过非法的 Codex 桌面端偏好值: {}", checked.error().display());
    return CarryAction::skip();
  }
  if (checked->is_null()) return CarryAction::remove();
  return CarryAction::set(std::move(*checked));
}

DesktopPrefsStatus read_current_prefs() {
  DesktopPrefsStatus out;
  out.config_path = codex_config::get_codex_config_path().string();
  auto text = codex_config::read_codex_config_text();
  if (!text) {
    spdlog::warn("读取 config.toml 失败，无法回显 Codex 桌面端当前值: {}", text.error().display());
    return out;
  }
  if (text::trim(*text).empty()) return out;
  auto doc = codex_config::parse_document(*text);
  if (!doc || !doc->is_table_like({"desktop"})) return out;
  for (const KeyDef& row : pref_keys()) {
    auto item = doc->get({"desktop", std::string(row.key)});
    if (!item) continue;
    if (auto s = item->as_string())
      out.live_values.emplace(row.key, boost::json::value(*s));
    else if (auto i = item->as_integer())
      out.live_values.emplace(row.key, boost::json::value(*i));
    else if (auto b = item->as_bool())
      out.live_values.emplace(row.key, boost::json::value(*b));
  }
  return out;
}

AppResult<settings::CodexDesktopPrefsSettings> checked_prefs(
    const settings::CodexDesktopPrefsSettings& record) {
  settings::CodexDesktopPrefsSettings out;
  out.enabled = record.enabled;
  for (const auto& [raw_key, value] : record.values) {
    const std::string key(text::trim(raw_key));
    auto row = lookup_pref_key(key);
    if (!row) {
      spdlog::warn("丢弃不支持的 Codex 桌面端偏好键 `{}`", key);
      continue;
    }
    auto checked = codex_runtime_policy::validate_policy_value(*row, value);
    if (!checked) return fail(AppError::invalid_input(checked.error().display()));
    out.values.insert_or_assign(key, std::move(*checked));
  }
  return out;
}

AppResult<void> save_prefs(const settings::CodexDesktopPrefsSettings& record) {
  auto checked = checked_prefs(record);
  if (!checked) return fail(std::move(checked.error()));
  return settings::set_codex_desktop_prefs(std::move(*checked));
}

}  // namespace larkspan::codex_desktop_prefs
