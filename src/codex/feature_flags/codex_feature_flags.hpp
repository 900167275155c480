// Codex's feature flags as the program manages them in config.toml's [features]: the flag
// name rule, the check of one managed value against the enterprise locks, the callback the
// writer of config.toml applies per value, the locks of the managed requirements files and
// the echo of the flags in force. Reads files only; never writes config.toml.
#pragma once

#include <boost/json/value.hpp>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "codex/desktop_prefs/codex_desktop_prefs.hpp"
#include "settings/codex_pref_maps.hpp"

namespace larkspan::codex_feature_flags {

/// Flag name to the value an enterprise policy locks it to, by name.
using PolicyLocks = std::map<std::string, bool>;

/// 1 to 64 characters, each a-z, 0-9 or "_".
bool is_valid_flag_name(std::string_view name);

/// The check of one managed value.
struct FlagValueCheck {
  enum class Kind { UseValue, SkipValue, InvalidValue };
  Kind kind = Kind::SkipValue;
  boost::json::value value;  // UseValue: true, false or null
  std::string message;       // InvalidValue
};
FlagValueCheck check_flag_value(std::string_view name, const boost::json::value& value,
                                const PolicyLocks& locks);

/// What the write of config.toml does with a managed flag: set it, remove it, or leave it.
using ConfigFlagAction = codex_desktop_prefs::CarryAction;
ConfigFlagAction config_value_for_flag(std::string_view name, const boost::json::value& value,
                                       const PolicyLocks& locks);

/// The boolean [features] entries of the managed requirements files (a later file wins);
/// never fails.
PolicyLocks read_policy_locks();
PolicyLocks read_policy_locks_from(const std::vector<std::string>& paths);

/// The boolean entries of config.toml's [features]; never fails (a read failure is logged).
std::map<std::string, bool> read_current_features();

/// The record with trimmed keys and checked values: a value locked the other way is kept
/// as null, an invalid name dropped; a value that is not a boolean or null refuses the whole
/// record ("无效输入: 功能 x 只接受 true 或 false。").
AppResult<settings::CodexFeatureFlagsSettings> sanitized_flags(
    const settings::CodexFeatureFlagsSettings& record, const PolicyLocks& locks);

/// Sanitises the record against the policy locks in force and stores it.
AppResult<void> save_sanitized(const settings::CodexFeatureFlagsSettings& record);

}  // namespace larkspan::codex_feature_flags
