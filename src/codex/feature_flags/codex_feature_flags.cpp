/*
 * Settles what becomes of each managed Codex feature flag on its way to the settings store or to
 * config.toml. `check_flag_value` gives one verdict per value from its name, its type and the
 * policy locks. `config_value_for_flag` turns that verdict into an action on the file and
 * `sanitized_flags` into a stored record, so both follow the same rules. No state is kept between
 * calls: saving reads the locks from the requirements files again each time.
 */
#include "codex/feature_flags/codex_feature_flags.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/support/text.hpp"
#include "codex/config/codex_config.hpp"
#include "settings/accessors.hpp"

namespace larkspan::codex_feature_flags {

bool is_valid_flag_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  // Bytes are tested, so any byte of a multi-byte UTF-8 character fails and a name that passes is
  // also a bare TOML key.
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

FlagValueCheck check_flag_value(std::string_view name, const boost::json::value& value,
                                const PolicyLocks& locks) {
  // The name comes first: a bad name is skipped whatever its value, and so never refuses a whole
  // record.
  if (!is_valid_flag_name(name)) {
    spdlog::warn("丢弃非法的 Codex 功能旗标名 `{}`", name);
    return {FlagValueCheck::Kind::SkipValue, nullptr, {}};
  }
  // Null asks for the entry to be removed, which cannot contradict a lock, so the locks are not
  // consulted.
  if (value.is_null()) return {FlagValueCheck::Kind::UseValue, nullptr, {}};
  if (value.is_bool()) {
    auto lock = locks.find(std::string(name));
    // Only disagreement loses: with a lock of true, a managed true is used and a managed false is
    // skipped.
    if (lock != locks.end() && lock->second != value.get_bool()) {
      spdlog::warn("功能旗标 `{}` 被企业策略锁定为 {}，丢弃托管值 {}", name, lock->second, value.get_bool());
      return {FlagValueCheck::Kind::SkipValue, nullptr, {}};
    }
    return {FlagValueCheck::Kind::UseValue, value, {}};
  }
  return {FlagValueCheck::Kind::InvalidValue, nullptr, fmt::format("功能 {} 只接受 true 或 false。", name)};
}

ConfigFlagAction config_value_for_flag(std::string_view name, const boost::json::value& value,
                                       const PolicyLocks& locks) {
  auto checked = check_flag_value(name, value, locks);
  switch (checked.kind) {
    case FlagValueCheck::Kind::UseValue:
      return checked.value.is_null() ? ConfigFlagAction::remove() : ConfigFlagAction::set(checked.value);
    case FlagValueCheck::Kind::SkipValue:
      // A managed value lost to a lock: the file's entry goes, so the lock's value holds.
      if (is_valid_flag_name(name) && locks.contains(std::string(name))) return ConfigFlagAction::remove();
      // Only an invalid name gets here, as a valid one is skipped only over a lock.
      return ConfigFlagAction::skip();
    case FlagValueCheck::Kind::InvalidValue:
      spdlog::warn("跳过非法的 Codex 功能旗标值: {}", checked.message);
      return ConfigFlagAction::skip();
  }
  return ConfigFlagAction::skip();
}

namespace {
constexpr std::uint64_t kMaxRequirementsBytes = 1024 * 1024;

/// The boolean entries with valid names of a table-like `features`.
void boolean_features(const toml_edit::Document& doc, bool check_names, std::map<std::string, bool>& into) {
  if (!doc.is_table_like({"features"})) return;
  auto table = doc.get({"features"});
  for (const auto& [key, item] : table->entries()) {
    if (check_names && !is_valid_flag_name(key)) continue;
    // Assigning over an earlier entry lets a later file win: true in the first and false in the
    // second gives false. An entry that is not a boolean leaves the earlier one standing.
    if (auto b = item.as_bool()) into.insert_or_assign(key, *b);
  }
}
}  // namespace

PolicyLocks read_policy_locks() {
  return read_policy_locks_from(codex_runtime_policy::managed_requirements_paths());
}

PolicyLocks read_policy_locks_from(const std::vector<std::string>& paths) {
  PolicyLocks out;
  for (const auto& path : paths) {
    auto text = codex_config::read_file_bytes(path, kMaxRequirementsBytes);
    // A file that cannot be read, is not UTF-8 or does not parse adds no locks, and the remaining
    // paths still count.
    if (!text || !text::is_valid_utf8(*text)) continue;
    auto doc = codex_config::parse_document(*text);
    if (!doc) continue;
    boolean_features(*doc, true, out);
  }
  return out;
}

std::map<std::string, bool> read_current_features() {
  std::map<std::string, bool> out;
  auto text = codex_config::read_codex_config_text();
  if (!text) {
    spdlog::warn("读取 config.toml 失败，无法回显 [features]: {}", text.error().display());
    return out;
  }
  auto doc = codex_config::parse_document(*text);
  // Names go unchecked here, so an entry such as `My-Flag = true` is echoed although it could not
  // be managed.
  if (doc) boolean_features(*doc, false, out);
  return out;
}

AppResult<settings::CodexFeatureFlagsSettings> sanitized_flags(
    const settings::CodexFeatureFlagsSettings& record, const PolicyLocks& locks) {
  settings::CodexFeatureFlagsSettings out;
  out.enabled = record.enabled;
  for (const auto& [raw_key, value] : record.values) {
    // Trimming precedes the check, so " foo " is stored as "foo"; if two raw keys trim to the same
    // name, the one iterated later wins.
    const std::string key(text::trim(raw_key));
    auto checked = check_flag_value(key, value, locks);
    switch (checked.kind) {
      case FlagValueCheck::Kind::UseValue:
        out.values.insert_or_assign(key, checked.value);
        break;
      case FlagValueCheck::Kind::SkipValue:
        // The stored null makes `config_value_for_flag` remove the file's entry later on.
        if (is_valid_flag_name(key) && locks.contains(key)) out.values.insert_or_assign(key, nullptr);
        break;
      case FlagValueCheck::Kind::InvalidValue:
        return fail(AppError::invalid_input(checked.message));
    }
  }
  return out;
}

AppResult<void> save_sanitized(const settings::CodexFeatureFlagsSettings& record) {
  // A refused record returns before the store is touched, so the earlier settings stay.
  auto sanitized = sanitized_flags(record, read_policy_locks());
  if (!sanitized) return fail(std::move(sanitized.error()));
  return settings::set_codex_feature_flags(std::move(*sanitized));
}

}  // namespace larkspan::codex_feature_flags
