// The runtime policy the program manages in Codex's config.toml: the table of keys it may set,
// Codex's managed requirement files (enterprise policy) and the check of a value against them.
// Used by the app-managed tables and the retrying edits; reads requirement files, never writes.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/support/app_error.hpp"

namespace larkspan::codex_runtime_policy {

enum class KeyKind { String, Enumeration, Integer, Boolean, LanguageTag };

/// One row of a key table.
struct KeyDef {
  std::string_view key;
  KeyKind kind;
  std::span<const std::string_view> allowed;  // enumerations
  std::int64_t min = 0;                       // integers
  std::int64_t max = 0;
};

/// The `config.toml` keys the runtime policy may set.
std::span<const KeyDef> policy_keys();
std::optional<KeyDef> lookup_policy_key(std::string_view key);

/// The runtime-policy settings: an enabled flag and dotted keys to JSON values (null: remove).
struct RuntimePolicySettings {
  bool enabled = false;
  std::map<std::string, boost::json::value> values;
};

/// Codex's managed requirements: files read and the allowed strings per restricted key.
struct ManagedRequirements {
  std::vector<std::string> files;
  std::map<std::string, std::vector<std::string>> allowed;
};

/// `$ProgramData/OpenAI/Codex/requirements.toml` when ProgramData is set; never fails.
ManagedRequirements load_managed_requirements();
/// The same from an explicit list of requirement files.
ManagedRequirements load_managed_requirements_from(const std::vector<std::string>& paths);
/// Nothing when the value is allowed, else the refusal text.
std::optional<std::string> check_managed_value(const ManagedRequirements& requirements, std::string_view key,
                                               const boost::json::value& value);
/// Keeps in `into` only the values that also occur in `next`.
void intersect_allowed(std::vector<std::string>& into, const std::vector<std::string>& next);
/// The settings are enabled and hold the key with a value other than null.
bool is_key_managed(const RuntimePolicySettings& policy, std::string_view key);
/// The same for the runtime policy stored in the settings now.
bool is_key_managed(std::string_view key);
/// The runtime policy stored in the settings now.
RuntimePolicySettings stored_runtime_policy();
/// Checks a value against the key table: the value to write, or the refusal text.
AppResult<boost::json::value> validate_policy_value(const KeyDef& def, const boost::json::value& value);
/// Keys that switching the runtime policy on would change (empty when it is on).
std::vector<std::string> stale_policy_keys(const RuntimePolicySettings& policy, const std::vector<std::string>& excluded,
                                           const std::map<std::string, boost::json::value>& current);
/// Each label between backquotes, joined with "、".
std::string join_labels(const std::vector<std::string>& labels);

}  // namespace larkspan::codex_runtime_policy
