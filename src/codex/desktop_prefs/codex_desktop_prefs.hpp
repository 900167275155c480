// The preferences of Codex's desktop application that the program manages in the [desktop]
// table of config.toml: the fixed key table, the write-time check of one value, the echo of
// the values in force and the checked save of the settings record. Called by the writer of
// config.toml and the desktop-preference commands; never writes config.toml itself.
#pragma once

#include <boost/json/value.hpp>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/support/record.hpp"
#include "codex/runtime_policy/codex_runtime_policy.hpp"
#include "settings/codex_pref_maps.hpp"

namespace larkspan::codex_desktop_prefs {

using KeyDef = codex_runtime_policy::KeyDef;

/// Every managed desktop preference key, in table order.
std::span<const KeyDef> pref_keys();
/// The row of a key (exact match), or nothing for an unknown key.
std::optional<KeyDef> lookup_pref_key(std::string_view key);

/// What a carry of a managed table does with one value.
struct CarryAction {
  enum class Kind { Set, Remove, Skip };
  Kind kind = Kind::Skip;
  boost::json::value value;  // Set: the checked value

  static CarryAction set(boost::json::value v) { return {Kind::Set, std::move(v)}; }
  static CarryAction remove() { return {Kind::Remove, nullptr}; }
  static CarryAction skip() { return {Kind::Skip, nullptr}; }
};

/// The write-time check: an unknown key or an invalid value is skipped (with a warning),
/// null removes, anything else is set as checked.
CarryAction check_pref_value(std::string_view key, const boost::json::value& value);

/// The desktop preferences in force: table keys present in config.toml's [desktop].
struct DesktopPrefsStatus {
  std::map<std::string, boost::json::value> live_values;  // byte order
  std::string config_path;

  static constexpr auto schema() {
    using namespace record;
    using S = DesktopPrefsStatus;
    return define("DesktopPrefsStatus", field("liveValues", &S::live_values),
                  field("configPath", &S::config_path));
  }
};

/// The echo of the status command; never fails (a read failure is logged, no values).
DesktopPrefsStatus read_current_prefs();

/// The record with trimmed, known keys and checked values; unknown keys are dropped
/// (with a warning); the first invalid value refuses the whole record ("无效输入: ...").
AppResult<settings::CodexDesktopPrefsSettings> checked_prefs(
    const settings::CodexDesktopPrefsSettings& record);
/// Checks the record and stores it in the settings.
AppResult<void> save_prefs(const settings::CodexDesktopPrefsSettings& record);

}  // namespace larkspan::codex_desktop_prefs
