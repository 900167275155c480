// The checked save of the runtime-policy record and the echo of the values in force.
#include <spdlog/spdlog.h>

#include "base/support/text.hpp"
#include "codex/config/codex_config.hpp"
#include "codex/runtime_policy/codex_runtime_policy.hpp"
#include "settings/accessors.hpp"

namespace larkspan::codex_runtime_policy {

AppResult<settings::CodexRuntimePolicySettings> checked_policy(
    const settings::CodexRuntimePolicySettings& record, const ManagedRequirements& requirements) {
  settings::CodexRuntimePolicySettings out;
  out.enabled = record.enabled;
  for (const auto& [raw_key, value] : record.values) {
    // Raw keys that differ only in outer whitespace meet here under one key, and the one visited
    // later replaces the other.
    const std::string key(text::trim(raw_key));
    auto row = lookup_policy_key(key);
    if (!row) {
      spdlog::warn("丢弃不支持的 Codex 运行策略键 `{}`", key);
      continue;
    }
    // The kind of refusal decides the outcome: an unknown key is dropped with a warning, while a
    // value that fails validation rejects the whole record, entries already accepted included.
    auto checked = validate_policy_value(*row, value);
    if (!checked) return fail(AppError::invalid_input(checked.error().display()));
    if (auto refusal = check_managed_value(requirements, key, *checked)) {
      spdlog::warn("丢弃被企业策略禁止的 Codex 运行策略值: {}", *refusal);
      // A forbidden value leaves a null under its key instead of no entry, so the key itself stays
      // in the saved record.
      out.values.insert_or_assign(key, nullptr);
      continue;
    }
    out.values.insert_or_assign(key, std::move(*checked));
  }
  return out;
}

// The check runs before the setter, so a rejected record never reaches the stored settings.
AppResult<void> sanitize_policy(const settings::CodexRuntimePolicySettings& record) {
  auto checked = checked_policy(record, load_managed_requirements());
  if (!checked) return fail(std::move(checked.error()));
  return settings::set_codex_runtime_policy(std::move(*checked));
}

// A failed read or parse gives an empty map, just like a file that sets no policy key; only the
// failed read is logged.
std::map<std::string, boost::json::value> read_current_policy() {
  std::map<std::string, boost::json::value> out;
  auto text = codex_config::read_codex_config_text();
  if (!text) {
    spdlog::warn("读取 config.toml 失败，无法回显 Codex 运行策略当前值: {}", text.error().display());
    return out;
  }
  if (text::trim(*text).empty()) return out;
  auto doc = codex_config::parse_document(*text);
  if (!doc) return out;
  for (const KeyDef& row : policy_keys()) {
    auto item = codex_config::get_item_path(*doc, row.key);
    if (!item) continue;
    // A value that is neither string, integer nor boolean is left out, as if the key were unset.
    if (auto s = item->as_string())
      out.emplace(row.key, boost::json::value(*s));
    else if (auto i = item->as_integer())
      out.emplace(row.key, boost::json::value(*i));
    else if (auto b = item->as_bool())
      out.emplace(row.key, boost::json::value(*b));
  }
  return out;
}

RuntimePolicyStatus policy_status() {
  return RuntimePolicyStatus{read_current_policy(), load_managed_requirements(),
                             codex_config::get_codex_config_path().string()};
}

}  // namespace larkspan::codex_runtime_policy
